#pragma once

#include "journal/Completion.h"

namespace trevasse::forwarding {

// Forwards one copy of a message to the forward targets: the one procedure
// behind Fax.FFoward (kind Fax) and Message.MFoward (kind Mail). Whoever
// assembles the program hands the real one in. It is called only while
// forwarding is on (mnuFoward checked and enabled).
//
// forward() works on SharedState::CurMessage, and must:
//   - skip building a copy when journal::Completion::done(message,
//     Handler::Forward) says one was already stored in the Outbox (in this run
//     or before a restart);
//   - otherwise build the copy, store it in the Outbox, and right after it was
//     stored call Completion::handlerDone(message, kind, Handler::Forward),
//     which records the copy and completes the message (marks it read, fills
//     the window's fields) once every handler switched on for it has been
//     done; then hand the copy to the transport;
//   - when a step fails, call Completion::stepFailed(message,
//     stepOf(Handler::Forward), reason, permanent) and return; the message
//     stays unread. A step that failedForGood() in this run is not tried again.
// It returns true for a fax whenever it has dealt with the message, a failed
// step included: a failure is reported through the completion place, never
// through the result, so that a recognised fax never falls to the mail
// branch. The result of a mail's forwarding is not used.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual bool forward(journal::MessageKind kind) = 0;
};

}  // namespace trevasse::forwarding
