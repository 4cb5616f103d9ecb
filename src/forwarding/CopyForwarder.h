#pragma once

#include <memory>
#include <string>
#include <vector>

#include "forwarding/Forwarder.h"
#include "journal/Completion.h"
#include "model/Model.h"
#include "platform/MessageBoxes.h"
#include "platform/TempFolder.h"
#include "platform/StationView.h"
#include "settings/SharedState.h"

namespace trevasse::forwarding {

// The forwarder of the program: one copy of CurMessage in the session's
// Outbox, addressed to every forward target as a primary recipient, in the
// order of the target list.
//
// The targets are the names of the settings file (TargetNames 1..TargetCount,
// each resolved by the address book) or, when TargetCount is 0, the entries
// chosen in the address book (ForwardList, each written as its display name
// and the one-off address "TYPE:address"). The copy of a fax has the class
// "IPM.Document.FaxView.Document" and no text; the copy of a mail has the
// source's class and text. Both keep the subject as it is, and take every
// attachment of the source through its file in the temporary folder.
//
// The copy is stored in the Outbox (Update) before anything else happens to
// the source: right after it is stored, the forward step is journaled and the
// completion place marks the source read once its other handlers are done.
// Only then is the copy handed to the transport. A refused Send leaves the
// copy in the Outbox, whose own retry sends it later, so it does not make the
// message fail. A retry or a restart after the copy was stored builds none
// again.
//
// A message that carries this station's own loop mark is one of its own copies
// come back: it is not forwarded again, and its forward step counts as done.
// Every copy carries the loop marks of its source on, with the station's own
// after them, so a copy stops at any station it has passed through before.
//
// What the mail store does not give (no Outbox message, no recipient, no
// attachment) ends the program through a fatal message box, as before any
// copy was stored; a failure of the mail store (model::MessagingError), a
// target that the address book cannot match and an attachment that cannot be
// saved are a failed forward step instead, and the source stays unread.
class CopyForwarder : public Forwarder {
 public:
  CopyForwarder(settings::SharedState& state, platform::StationView& window,
                platform::MessageBoxes& boxes, platform::TempFolder& tempFolder,
                journal::Completion& completion);

  // Always true: a failure is reported through the completion place.
  bool forward(journal::MessageKind kind) override;

 private:
  struct Texts;

  // Builds the copy of CurMessage in NewMessage, with its recipients and
  // attachments; false when a step failed (it has been reported). The
  // resolved names of the targets are added to `targets`.
  bool build(const Texts& texts, std::vector<std::string>& targets);
  // Adds the recipient for target `position`; false when the address book
  // gave it no entry (it has been reported).
  bool addTarget(const Texts& texts, int position, std::vector<std::string>& targets);
  // Copies every attachment of the source into the copy; false when one of
  // them could not be saved (it has been reported).
  bool addAttachments(const Texts& texts);
  // Stores the built copy, journals it, has the source completed and sends
  // the copy.
  void storeAndSend(journal::MessageKind kind, const Texts& texts,
                    const std::vector<std::string>& targets);

  void failed(const std::string& why, bool permanent);
  void status(const std::string& text) { window_.status().setText(text); }

  settings::SharedState& state_;
  platform::StationView& window_;
  platform::MessageBoxes& boxes_;
  platform::TempFolder& tempFolder_;
  journal::Completion& completion_;
};

}  // namespace trevasse::forwarding
