#include "fax/FaxPrinter.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "handling/AttachmentFile.h"
#include "handling/PrintOnce.h"
#include "platform/DocumentFormat.h"
#include "platform/Log.h"

namespace trevasse::fax {
namespace {

// A name as it came, for the log, which escapes control characters itself:
// bytes that are no UTF-8 are written %HH, as RFC 2231 carries them, so the
// line stays text.
std::string escapedName(std::string_view name) {
  std::string escaped;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = platform::utf8CharacterLength(name.substr(i));
    if (length == 0) {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", static_cast<unsigned char>(name[i]));
      escaped += hex.data();
      i += 1;
    } else {
      escaped.append(name.substr(i, length));
      i += length;
    }
  }
  return escaped;
}

}  // namespace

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
  const int count = attachments->count();
  // A fax with nothing to print is handled all the same, but the log says
  // so: a person looking for its pages learns that none came. It is said
  // once, not again at each tick while another handler keeps it unread.
  if (count == 0 && !completion_.done(fax, printStep)) {
    platform::logLine("print: fax " + fax.identity() + ": no attachment, nothing printed");
  }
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
    // wait for the next tick, in order. So do they while one is still being
    // prepared: sent now, they would come out ahead of it.
    if (outcome == PrintOutcome::Failed || outcome == PrintOutcome::Preparing) break;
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

  // The texts name the file the attachment is saved as; a nameless one is
  // "attachment-N" until its bytes have told its extension.
  handling::PrintTexts texts;
  const auto nameTexts = [&](const std::string& name) {
    texts = {.what = name,
             .document = "job",
             .acceptedLine = "print: fax " + fax.identity() + ": " + name};
  };
  nameTexts(platform::literalFileName(attachment->name(), position));
  return handling::printOnce(
      completion_, fax, step, texts,
      [this](const platform::PrintJob& job) { return printer_.progressOf(job); },
      [&](const platform::JobCreated& created) -> std::optional<platform::PrintResult> {
        std::string key = fax.identity() + '\n' + step;
        std::optional<platform::SavedFile> saved =
            fileToPrint(fax, step, *attachment, position, key);
        if (!saved) return std::nullopt;
        nameTexts(saved->name());
        // The print system is given the file the station wrote, through its
        // descriptor, never whatever its name in the folder may name by now.
        platform::PrintResult result =
            printer_.printSentFile(saved->readablePath(), saved->name(), created);
        pages_.count(result);
        if (result.preparing) keepPreparing(std::move(key), std::move(*saved));
        return result;
      });
}

std::optional<platform::SavedFile> FaxPrinter::fileToPrint(const model::MailItem& fax,
                                                           const std::string& step,
                                                           model::Attachment& attachment,
                                                           int position, const std::string& key) {
  if (std::optional<platform::SavedFile> kept = takePreparing(key)) return kept;
  std::optional<platform::SavedFile> saved =
      handling::saveAttachment(completion_, fax, step, attachmentFolder_, attachment, position);
  // A name that cannot be a file name never keeps a fax from being printed;
  // the log keeps the name as it came, so a person can match the two.
  if (saved && !platform::usableFileName(attachment.name())) {
    platform::logLine("print: fax " + fax.identity() + ": attachment " + std::to_string(position) +
                      " is named \"" + escapedName(attachment.name()) +
                      "\", which cannot be a file name: saved as " + saved->name());
  }
  return saved;
}

std::optional<platform::SavedFile> FaxPrinter::takePreparing(const std::string& key) {
  for (auto kept = preparing_.begin(); kept != preparing_.end(); ++kept) {
    if (kept->first != key) continue;
    std::optional<platform::SavedFile> file(std::move(kept->second));
    preparing_.erase(kept);
    return file;
  }
  return std::nullopt;
}

void FaxPrinter::keepPreparing(std::string key, platform::SavedFile file) {
  preparing_.emplace_back(std::move(key), std::move(file));
  if (preparing_.size() > kPreparingKept) preparing_.pop_front();
}

}  // namespace trevasse::fax
