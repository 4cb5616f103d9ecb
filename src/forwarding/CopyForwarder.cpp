#include "forwarding/CopyForwarder.h"

#include <exception>
#include <optional>

#include "handling/AttachmentFile.h"
#include "model/MessagingError.h"
#include "platform/Log.h"

namespace trevasse::forwarding {

using handling::Handler;
using handling::MessageKind;

// What tells the forwarding of a fax from that of a mail, besides the class
// and the text of the copy.
struct CopyForwarder::Texts {
  MessageKind kind;
  const char* created;        // once the copy exists
  const char* perTarget;      // followed by the resolved name of each target
  const char* noAttachments;  // the source gives no attachment collection
  const char* noAttachment;   // the source does not give one of its attachments
  const char* sent;           // once the copy is handed to the transport
};

namespace {

constexpr const char* kFaxCopyType = "IPM.Document.FaxView.Document";

const std::string& forwardStep() {
  static const std::string step = handling::stepOf(Handler::Forward);
  return step;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Something the mail store should give and does not: the copy cannot be
// made, and trying again in this run will not change that.
[[noreturn]] void missing(const std::string& what) { throw model::MessagingError(what, true); }

}  // namespace

void CopyForwarder::forward(model::Session& session, model::MailItem& source, MessageKind kind) {
  static const Texts fax{MessageKind::Fax,
                         "Create a copy of fax...",
                         "Forward Fax to ",
                         "Cant access the attachment of the fax",
                         "Cant access one of the fax attachment",
                         "Send the copy of fax..."};
  static const Texts mail{MessageKind::Mail,
                          "Create a copy of Mail...",
                          "Forward Mail to ",
                          "Cant access the attachment of the Mail",
                          "Cant access one of the Mail attachment",
                          "Send the copy of Mail..."};

  // The copy is in the Outbox already (stored in this run, or before a
  // restart): building it again would send the targets a second one. Only the
  // source's completion can be left to do.
  if (completion_.done(source, Handler::Forward)) {
    completion_.handlerDone(source, kind, Handler::Forward);
    return;
  }
  if (completion_.failedForGood(source, forwardStep())) return;

  // A copy this station sent itself has come back (two stations forward to
  // each other): it is not sent round again, and there is nothing more to do
  // for it as far as forwarding goes.
  const std::string station = session.stationAddress();
  if (!station.empty() && source.carriesLoopMark(station)) {
    platform::logLine("forward: " + source.identity() + ": a copy that " + station +
                      " forwarded itself: not forwarded again");
    completion_.handlerDone(source, kind, Handler::Forward);
    return;
  }

  // A copy stored while the journal cannot note it would be stored again by
  // a restart.
  if (!completion_.journalTakesRecords(source, forwardStep())) return;

  Copy copy{.source = source,
            .texts = kind == MessageKind::Fax ? fax : mail,
            .message = nullptr,
            .resolvedNames = {}};
  try {
    if (!build(session, copy)) return;
    copy.message->save();
  } catch (const model::MessagingError& error) {
    failed(source, error.what(), error.permanent());
    return;
  }
  completeAndSend(copy);
}

bool CopyForwarder::build(model::Session& session, Copy& copy) {
  model::MailItem& source = copy.source;

  // The whole call uses the form of the target list that holds at its start.
  const std::shared_ptr<model::RecipientCollection> chosen = targets_.chosen;
  if (!chosen && targets_.names.empty()) missing("Cant access the Forward List");

  const std::shared_ptr<model::Folder> outbox = session.outbox();
  const std::shared_ptr<model::MessageCollection> messages = outbox ? outbox->messages() : nullptr;
  copy.message = messages ? messages->add() : nullptr;
  if (!copy.message) missing("could not create a new message in the Outbox");
  status(copy.texts.created);

  model::MailItem& message = *copy.message;
  message.setType(copy.texts.kind == MessageKind::Fax ? std::string(kFaxCopyType) : source.type());
  message.setSubject(source.subject());
  // The marks of the stations the source has passed through travel on with
  // the copy, so that it stops at whichever of them it reaches again.
  message.setLoopMarks(source.loopMarks());
  // The copy knows its source, so the Outbox takes it for a copy stored by an
  // earlier run only when it is that same source's copy built again.
  message.setCopyOf(source.identity());
  if (copy.texts.kind == MessageKind::Mail) message.setText(source.text());

  status("Set Forward(s)...");
  if (chosen) {
    const int count = chosen->count();
    for (int position = 1; position <= count; ++position) {
      const std::shared_ptr<model::Recipient> entry = chosen->item(position);
      const std::shared_ptr<model::AddressEntry> address = entry ? entry->addressEntry() : nullptr;
      if (!address) missing("Cant access the Forward List");
      addTarget(copy, address->name(), address);
    }
  } else {
    for (const std::string& name : targets_.names) addTarget(copy, name, nullptr);
  }
  return addAttachments(copy);
}

void CopyForwarder::addTarget(Copy& copy, const std::string& name,
                              const std::shared_ptr<model::AddressEntry>& chosen) {
  const std::shared_ptr<model::RecipientCollection> recipients = copy.message->recipients();
  const std::shared_ptr<model::Recipient> recipient = recipients ? recipients->add() : nullptr;
  if (!recipient) missing("Cant create a new recipient");

  recipient->setName(name);
  if (chosen) recipient->setAddress(chosen->type() + ":" + chosen->address());
  recipient->setType(model::kPrimaryRecipient);
  // A name the address book cannot match throws a permanent error.
  recipient->resolve();

  const std::shared_ptr<model::AddressEntry> resolved = recipient->addressEntry();
  if (!resolved)
    throw model::MessagingError("address book: " + name + ": no entry after resolving", true);
  status(copy.texts.perTarget + resolved->name());
  copy.resolvedNames.push_back(resolved->name());
}

bool CopyForwarder::addAttachments(Copy& copy) {
  model::MailItem& source = copy.source;
  const std::shared_ptr<model::AttachmentCollection> attachments = source.attachments();
  if (!attachments) missing(copy.texts.noAttachments);
  status("Set Attachments...");
  status("Find " + std::to_string(attachments->count()) + " Attachment(s)...");

  const int count = attachments->count();
  for (int position = 1; position <= count; ++position) {
    const std::shared_ptr<model::Attachment> attachment = attachments->item(position);
    if (!attachment) missing(copy.texts.noAttachment);
    const std::shared_ptr<model::AttachmentCollection> copyAttachments =
        copy.message->attachments();
    const std::shared_ptr<model::Attachment> added =
        copyAttachments ? copyAttachments->add() : nullptr;
    if (!added) missing("Cant create one new attachment");

    // Each attachment goes into the copy before the next one may rewrite a
    // file of the same name; one that cannot be saved stops the copy.
    const std::optional<platform::SavedFile> saved = handling::saveAttachment(
        completion_, source, forwardStep(), attachmentFolder_, *attachment, position);
    if (!saved) return false;
    status("Forward Attachment(s)...");

    added->setType(model::kFileDataAttachment);
    added->setPosition(0);
    added->setName(attachment->name());
    // The copy takes the bytes the station wrote, through the file's
    // descriptor, never whatever its name in the folder may name by now.
    added->readFromFile(saved->readablePath().string());
  }
  return true;
}

void CopyForwarder::completeAndSend(Copy& copy) {
  // The copy is stored: journal it and let the completion place mark the
  // source read. Whatever happens there, the stored copy must still be handed
  // to the transport, for no later tick builds or sends it again.
  std::exception_ptr completing;
  try {
    completion_.handlerDone(copy.source, copy.texts.kind, Handler::Forward);
  } catch (const model::MessagingError&) {
    completing = std::current_exception();
  }

  std::string outcome = "sent";
  try {
    copy.message->send();
  } catch (const model::MessagingError& error) {
    outcome = std::string("stored; sending failed, the Outbox sends it again: ") + error.what();
  }
  platform::logLine("forward: " + copy.source.identity() + ": copy to " +
                    joined(copy.resolvedNames) + ": " + outcome);
  status(copy.texts.sent);
  if (completing) std::rethrow_exception(completing);
}

void CopyForwarder::failed(const model::MailItem& source, const std::string& reason,
                           bool permanent) {
  const std::string subject = source.subject();
  const std::string which = subject.empty() ? source.identity() : subject;
  completion_.stepFailed(source, forwardStep(), "forward: " + which + ": " + reason, permanent);
}

}  // namespace trevasse::forwarding
