#include "fax/Fax.h"

#include <cstdint>
#include <filesystem>
#include <optional>

#include "journal/AttachmentFile.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

namespace trevasse::fax {

using journal::Handler;
using journal::MessageKind;
using platform::upperCase;

bool Fax::Scan(const std::string& Method, const std::string& Param) {
  model::MailItem& message = *services_.state.CurMessage;
  const std::string method = upperCase(Method);

  if (method == "EMAIL") {
    const std::shared_ptr<model::RecipientCollection> recipients = message.recipients();
    if (!recipients) services_.boxes.fatal("No Recipients collection for this message");
    const auto count = static_cast<std::int16_t>(recipients->count());
    for (int position = 1; position <= count; ++position) {
      const std::shared_ptr<model::Recipient> recipient = recipients->item(position);
      // A recipient without an address entry has no address type to match.
      const std::shared_ptr<model::AddressEntry> entry =
          recipient ? recipient->addressEntry() : nullptr;
      if (entry && upperCase(entry->type()) == upperCase(Param)) return handle();
    }
    return false;
  }

  if (method == "DOCUMENTTYPE") {
    if (upperCase(message.type()) == upperCase(Param)) return handle();
    return false;
  }

  services_.boxes.show("The Methode for scan is invalid");
  return false;
}

bool Fax::handle() {
  bool result = false;
  if (services_.window.printOption().checked()) result = FPrint();
  const bool checked = services_.window.forwardOption().checked();
  const bool enabled = services_.window.forwardOption().enabled();
  // When printing failed in this tick, forwarding waits for the next one, so
  // that the fax's handling goes step by step in its order.
  if (checked && enabled && !services_.completion.failedInThisScan(*services_.state.CurMessage)) {
    result = FFoward();
  }
  return result;
}

bool Fax::FPrint() {
  settings::SharedState& state = services_.state;
  model::MailItem& message = *state.CurMessage;

  state.CurAttachments = message.attachments();
  if (!state.CurAttachments)
    services_.boxes.fatal("Cant access the attachment collection of the fax");
  status("Set Attachments...");
  status("Find " + std::to_string(state.CurAttachments->count()) + " Attachment(s)...");

  bool allDone = true;
  const auto count = static_cast<std::int16_t>(state.CurAttachments->count());
  for (int position = 1; position <= count; ++position) {
    state.CurAttachment = state.CurAttachments->item(position);
    const std::string step = journal::attachmentStep(position);
    if (services_.completion.done(message, step)) continue;
    if (services_.completion.failedForGood(message, step)) {
      allDone = false;
      continue;
    }
    if (!printAttachment(position, step)) {
      allDone = false;
      break;  // the later attachments wait for the next tick
    }
  }
  if (allDone) services_.completion.handlerDone(message, MessageKind::Fax, Handler::Print);
  return true;
}

bool Fax::printAttachment(int position, const std::string& step) {
  const model::MailItem& message = *services_.state.CurMessage;
  journal::Completion& completion = services_.completion;
  const std::shared_ptr<model::Attachment>& attachment = services_.state.CurAttachment;
  if (!attachment) {
    completion.stepFailed(
        message, step,
        "print: attachment " + std::to_string(position) + ": the message does not give it", false);
    return false;
  }

  const std::optional<std::filesystem::path> saved = journal::saveAttachment(
      completion, message, step, services_.tempFolder, *attachment, position);
  if (!saved) return false;
  const std::string name = saved->filename().string();

  // An earlier run may have been killed while this file went to the print
  // system, or just after: the print system knows whether it got it.
  switch (completion.earlierJobs(message, step, [this](const platform::PrintJob& job) {
    return services_.printer.fateOf(job);
  })) {
    case platform::JobFate::Received:
      if (!completion.stepDone(message, step)) return false;
      status("Print Attachment(s)...");
      return true;
    case platform::JobFate::Unknown:
      completion.stepFailed(
          message, step,
          "print: " + name +
              ": the print system cannot tell what became of the job sent before the restart",
          false);
      return false;
    case platform::JobFate::Lost:
      break;
  }

  bool noted = true;
  const platform::PrintResult result =
      services_.printer.printFileTracked(*saved, name, [&](const platform::PrintJob& job) {
        return noted = completion.jobCreated(message, step, job);
      });
  // A note that could not be written has been reported as the step's failure.
  if (!noted) return false;
  if (!result.accepted()) {
    const std::string reason = result.outcome.reason().empty()
                                   ? "print: " + name + ": refused by the print system"
                                   : result.outcome.reason();
    completion.stepFailed(message, step, reason, result.outcome.permanent());
    return false;
  }
  // The print system logs the job itself; this line ties it to the fax.
  platform::logLine("print: fax " + message.identity() + ": " + name + " accepted as job " +
                    std::to_string(result.jobId));
  if (!completion.stepDone(message, step)) return false;
  status("Print Attachment(s)...");
  return true;
}

bool Fax::FFoward() { return services_.forwarder.forward(MessageKind::Fax); }

}  // namespace trevasse::fax
