#pragma once

#include <memory>
#include <string>
#include <vector>

#include "forwarding/Forwarder.h"
#include "handling/Completion.h"
#include "model/Model.h"
#include "platform/AttachmentFolder.h"
#include "platform/StationView.h"
#include "settings/StationConfig.h"

namespace trevasse::forwarding {

// The forwarder of the program: one copy of the source in the session's
// Outbox, addressed to every forward target as a primary recipient, in the
// order of the target list.
//
// The targets are the names of the settings file, each resolved by the
// address book, or, once targets were chosen in the address book, those
// entries (each written as its display name and the one-off address
// "TYPE:address"). The copy of a fax has the class
// "IPM.Document.FaxView.Document" and no text; the copy of a mail has the
// source's class and text. Both keep the subject as it is, and take every
// attachment of the source through its file in the temporary folder.
//
// The copy is stored in the Outbox before anything else happens to the
// source (see Forwarder). A refused send leaves the copy in the Outbox, whose
// own retry sends it later, so it does not make the message fail.
//
// A message that carries this station's own loop mark is one of its own copies
// come back: it is not forwarded again, and its forward step counts as done.
// Every copy carries the loop marks of its source on, with the station's own
// after them, so a copy stops at any station it has passed through before.
//
// What the mail store does not give (no target list, no Outbox message, no
// recipient, no attachment), a failure of the mail store
// (model::MessagingError), a target that the address book cannot match and an
// attachment that cannot be saved are a failed forward step; nothing has been
// stored then, and the source stays unread.
class CopyForwarder : public Forwarder {
 public:
  CopyForwarder(const settings::ForwardTargets& targets, platform::StationView& view,
                platform::AttachmentFolder& attachmentFolder, handling::Completion& completion)
      : targets_(targets),
        view_(view),
        attachmentFolder_(attachmentFolder),
        completion_(completion) {}

  void forward(model::Session& session, model::MailItem& source,
               handling::MessageKind kind) override;

 private:
  struct Texts;
  // One copy being built.
  struct Copy {
    model::MailItem& source;
    const Texts& texts;
    std::shared_ptr<model::MailItem> message;
    std::vector<std::string> resolvedNames;
  };

  // Builds the copy's message, recipients and attachments; false when a step
  // failed (it has been reported). What the store does not give throws a
  // permanent model::MessagingError.
  bool build(model::Session& session, Copy& copy);
  void addTarget(Copy& copy, const std::string& name,
                 const std::shared_ptr<model::AddressEntry>& chosen);
  // Copies every attachment of the source into the copy; false when one of
  // them could not be saved (it has been reported).
  bool addAttachments(Copy& copy);
  // Journals the stored copy, has the source completed and sends the copy.
  void completeAndSend(Copy& copy);

  void failed(const model::MailItem& source, const std::string& reason, bool permanent);
  void status(const std::string& text) { view_.status().setText(text); }

  const settings::ForwardTargets& targets_;
  platform::StationView& view_;
  platform::AttachmentFolder& attachmentFolder_;
  handling::Completion& completion_;
};

}  // namespace trevasse::forwarding
