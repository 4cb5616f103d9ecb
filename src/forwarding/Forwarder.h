#pragma once

#include "handling/Completion.h"
#include "model/Model.h"

namespace trevasse::forwarding {

// Forwards one copy of a message to the forward targets, through the Outbox of
// the open session. The inbox scan calls it while forwarding is on (the
// forward option checked and enabled), whatever became of the message's
// printing, except for a message that printing completed in the same scan.
//
// It follows the handler protocol of handling::Completion with the handler
// step handling::Handler::Forward:
//   - a copy already stored in the Outbox (in this run or before a restart) is
//     never built again; only the source's completion can be left to do;
//   - otherwise the copy is built and stored, and right after it was stored
//     Completion::handlerDone() records it and completes the source once every
//     handler switched on for it is done; only then does the copy go to the
//     transport;
//   - a step that fails is reported through Completion::stepFailed() and the
//     source stays unread; one refused for good is not tried again in this run.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual void forward(model::Session& session, model::MailItem& source,
                       handling::MessageKind kind) = 0;
};

}  // namespace trevasse::forwarding
