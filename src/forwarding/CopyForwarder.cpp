#include "forwarding/CopyForwarder.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

#include "journal/AttachmentFile.h"
#include "model/MessagingError.h"
#include "platform/Log.h"

namespace trevasse::forwarding {

using journal::Handler;
using journal::MessageKind;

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
  static const std::string step = journal::stepOf(Handler::Forward);
  return step;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

CopyForwarder::CopyForwarder(settings::SharedState& state, platform::StationView& window,
                             platform::MessageBoxes& boxes, platform::TempFolder& tempFolder,
                             journal::Completion& completion)
    : state_(state),
      window_(window),
      boxes_(boxes),
      tempFolder_(tempFolder),
      completion_(completion) {}

bool CopyForwarder::forward(MessageKind kind) {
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
  const Texts& texts = kind == MessageKind::Fax ? fax : mail;
  model::MailItem& source = *state_.CurMessage;

  // The copy is in the Outbox already (stored in this run, or before a
  // restart): building it again would send the targets a second one. Only the
  // source's completion can be left to do.
  if (completion_.done(source, Handler::Forward)) {
    completion_.handlerDone(source, kind, Handler::Forward);
    return true;
  }
  if (completion_.failedForGood(source, forwardStep())) return true;

  // A copy this station sent itself has come back (two stations forward to
  // each other): it is not sent round again, and there is nothing more to do
  // for it as far as forwarding goes.
  const std::string station = state_.MapiSession ? state_.MapiSession->stationAddress() : "";
  if (!station.empty() && source.carriesLoopMark(station)) {
    platform::logLine("forward: " + source.identity() + ": a copy that " + station +
                      " forwarded itself: not forwarded again");
    completion_.handlerDone(source, kind, Handler::Forward);
    return true;
  }

  std::vector<std::string> targets;
  try {
    if (!build(texts, targets)) return true;
    state_.NewMessage->save();
  } catch (const model::MessagingError& error) {
    failed(error.what(), error.permanent());
    return true;
  }
  storeAndSend(kind, texts, targets);
  return true;
}

bool CopyForwarder::build(const Texts& texts, std::vector<std::string>& targets) {
  model::MailItem& source = *state_.CurMessage;

  // The whole call uses the form of the target list that holds at its start.
  const bool namesForm = state_.TargetCount != 0;
  if (!namesForm && !state_.ForwardList) boxes_.fatal("Cant access the Forward List");
  const int count = namesForm ? state_.TargetCount : state_.ForwardList->count();

  const std::shared_ptr<model::Folder> outbox =
      state_.MapiSession ? state_.MapiSession->outbox() : nullptr;
  const std::shared_ptr<model::MessageCollection> messages = outbox ? outbox->messages() : nullptr;
  state_.NewMessage = messages ? messages->add() : nullptr;
  if (!state_.NewMessage) boxes_.fatal("could not create a new message in the Outbox");
  status(texts.created);

  model::MailItem& copy = *state_.NewMessage;
  copy.setType(texts.kind == MessageKind::Fax ? std::string(kFaxCopyType) : source.type());
  copy.setSubject(source.subject());
  // The marks of the stations the source has passed through travel on with
  // the copy, so that it stops at whichever of them it reaches again.
  copy.setLoopMarks(source.loopMarks());
  // The copy knows its source, so the Outbox takes it for a copy stored by an
  // earlier run only when it is that same source's copy built again.
  copy.setCopyOf(source.identity());
  if (texts.kind == MessageKind::Mail) copy.setText(source.text());

  state_.NewRecipients.assign(static_cast<std::size_t>(count) + 1, nullptr);
  status("Set Forward(s)...");
  const auto last = static_cast<std::int16_t>(count);
  for (std::int16_t position = 1; position <= last; ++position) {
    if (!addTarget(texts, position, targets)) return false;
  }
  return addAttachments(texts);
}

bool CopyForwarder::addTarget(const Texts& texts, int position, std::vector<std::string>& targets) {
  const bool namesForm = state_.TargetCount != 0;
  std::shared_ptr<model::AddressEntry> chosen;
  if (!namesForm) {
    state_.ForwardEntry = state_.ForwardList->item(position);
    chosen = state_.ForwardEntry ? state_.ForwardEntry->addressEntry() : nullptr;
    if (!chosen) boxes_.fatal("Cant access the Forward List");
  }

  const std::shared_ptr<model::RecipientCollection> recipients = state_.NewMessage->recipients();
  std::shared_ptr<model::Recipient>& recipient =
      state_.NewRecipients[static_cast<std::size_t>(position)];
  recipient = recipients ? recipients->add() : nullptr;
  if (!recipient) boxes_.fatal("Cant create a new recipient");

  std::string wanted;
  if (namesForm) {
    const auto index = static_cast<std::size_t>(position);
    wanted = index < state_.TargetNames.size() ? state_.TargetNames[index] : std::string();
    recipient->setName(wanted);
  } else {
    wanted = chosen->name();
    recipient->setName(wanted);
    recipient->setAddress(chosen->type() + ":" + chosen->address());
  }
  recipient->setType(model::kPrimaryRecipient);
  // A name the address book cannot match throws a permanent error.
  recipient->resolve();

  const std::shared_ptr<model::AddressEntry> resolved = recipient->addressEntry();
  if (!resolved) {
    failed("address book: " + wanted + ": no entry after resolving", true);
    return false;
  }
  status(texts.perTarget + resolved->name());
  targets.push_back(resolved->name());
  return true;
}

bool CopyForwarder::addAttachments(const Texts& texts) {
  model::MailItem& source = *state_.CurMessage;
  state_.CurAttachments = source.attachments();
  if (!state_.CurAttachments) boxes_.fatal(texts.noAttachments);
  status("Set Attachments...");
  status("Find " + std::to_string(state_.CurAttachments->count()) + " Attachment(s)...");

  const auto count = static_cast<std::int16_t>(state_.CurAttachments->count());
  for (std::int16_t position = 1; position <= count; ++position) {
    state_.CurAttachment = state_.CurAttachments->item(position);
    if (!state_.CurAttachment) boxes_.fatal(texts.noAttachment);
    const std::shared_ptr<model::AttachmentCollection> copyAttachments =
        state_.NewMessage->attachments();
    state_.NewAttachment = copyAttachments ? copyAttachments->add() : nullptr;
    if (!state_.NewAttachment) boxes_.fatal("Cant create one new attachment");

    // Each attachment goes into the copy before the next one may rewrite a
    // file of the same name; one that cannot be saved stops the copy, since
    // what stands under its name may be another message's.
    const std::optional<std::filesystem::path> saved = journal::saveAttachment(
        completion_, source, forwardStep(), tempFolder_, *state_.CurAttachment, position);
    if (!saved) return false;
    status("Forward Attachment(s)...");

    model::Attachment& added = *state_.NewAttachment;
    added.setType(model::kFileDataAttachment);
    added.setPosition(0);
    added.setName(state_.CurAttachment->name());
    added.readFromFile(saved->string());
  }
  return true;
}

void CopyForwarder::storeAndSend(MessageKind kind, const Texts& texts,
                                 const std::vector<std::string>& targets) {
  model::MailItem& source = *state_.CurMessage;
  model::MailItem& copy = *state_.NewMessage;

  // The copy is stored: journal it and let the completion place mark the
  // source read. Whatever happens there, the stored copy must still be handed
  // to the transport, for no later tick builds or sends it again.
  std::exception_ptr completing;
  try {
    completion_.handlerDone(source, kind, Handler::Forward);
  } catch (const model::MessagingError&) {
    completing = std::current_exception();
  }

  std::string outcome = "sent";
  try {
    copy.send(false);
  } catch (const model::MessagingError& error) {
    outcome = std::string("stored; sending failed, the Outbox sends it again: ") + error.what();
  }
  platform::logLine("forward: " + source.identity() + ": copy to " + joined(targets) + ": " +
                    outcome);
  status(texts.sent);
  if (completing) std::rethrow_exception(completing);
}

void CopyForwarder::failed(const std::string& why, bool permanent) {
  const model::MailItem& source = *state_.CurMessage;
  const std::string subject = source.subject();
  const std::string which = subject.empty() ? source.identity() : subject;
  completion_.stepFailed(source, forwardStep(), "forward: " + which + ": " + why, permanent);
}

}  // namespace trevasse::forwarding
