#include "fax/FaxPrinter.h"

#include <cstdint>
#include <filesystem>
#include <optional>

#include "handling/AttachmentFile.h"
#include "handling/PrintOnce.h"

namespace trevasse::fax {

using handling::Handler;
using handling::MessageKind;
using handling::PrintOutcome;

void FaxPrinter::print(model::MailItem& fax) {
  const std::string printStep = handling::stepOf(Handler::Print);
  if (completion_.failedForGood(fax, printStep)) return;

  const std::shared_ptr<model::AttachmentCollection> attachments = fax.attachments();
  if (!attachments) {
    completion_.stepFailed(fax, printStep, "Cant access the attachment collection of the fax",
                           true);
    return;
  }
  status("Set Attachments...");
  status("Find " + std::to_string(attachments->count()) + " Attachment(s)...");

  bool allDone = true;
  // The count is a 16-bit number to the messaging component.
  const auto count = static_cast<std::int16_t>(attachments->count());
  for (int position = 1; position <= count; ++position) {
    const std::string step = handling::attachmentStep(position);
    if (completion_.done(fax, step)) continue;
    const PrintOutcome outcome = printAttachment(fax, *attachments, position);
    if (outcome == PrintOutcome::Done) {
      status("Print Attachment(s)...");
      continue;
    }
    allDone = false;
    // One refused for good earlier, or one whose job is still printing, does
    // not hold up the others; after any other failure the later attachments
    // wait for the next tick, in order.
    if (outcome == PrintOutcome::Failed) break;
  }
  if (allDone) completion_.handlerDone(fax, MessageKind::Fax, Handler::Print);
}

PrintOutcome FaxPrinter::printAttachment(model::MailItem& fax,
                                         model::AttachmentCollection& attachments, int position) {
  const std::string step = handling::attachmentStep(position);
  if (completion_.failedForGood(fax, step)) return PrintOutcome::RefusedEarlier;
  const std::shared_ptr<model::Attachment> attachment = attachments.item(position);
  if (!attachment) {
    completion_.stepFailed(
        fax, step,
        "print: attachment " + std::to_string(position) + ": the message does not give it", false);
    return PrintOutcome::Failed;
  }

  const std::string name = platform::literalFileName(attachment->name(), position);
  const handling::PrintTexts texts{.what = name,
                                   .document = "job",
                                   .acceptedLine = "print: fax " + fax.identity() + ": " + name};
  return handling::printOnce(
      completion_, fax, step, texts,
      [this](const platform::PrintJob& job) { return printer_.progressOf(job); },
      [&](const platform::JobCreated& created) -> std::optional<platform::PrintResult> {
        const std::optional<std::filesystem::path> saved = handling::saveAttachment(
            completion_, fax, step, attachmentFolder_, *attachment, position);
        if (!saved) return std::nullopt;
        return printer_.printFileTracked(*saved, name, created);
      });
}

}  // namespace trevasse::fax
