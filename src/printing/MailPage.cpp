#include "printing/MailPage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "handling/PrintOnce.h"
#include "platform/TextPages.h"
#include "platform/TextUtil.h"
#include "platform/TimeText.h"
#include "version/Version.h"

namespace trevasse::printing {

using handling::Handler;
using handling::MessageKind;

namespace {

// Values start in this column, one character cell of the current font each,
// so that they line up below each other whatever the length of their label.
constexpr int kValueColumn = 13;

// Within a limit of sheets: the rows a header value may take (a subject of
// 130 KB once took 32 pages), the rows of one attachment's line, and how many
// attachments keep their room after a body that is cut.
constexpr std::size_t kValueRows = 3;
constexpr std::size_t kAttachmentRows = 2;
constexpr std::size_t kAttachmentsKept = 5;

std::string attachmentsLeftOut(std::size_t count) {
  return "\u2026 and " + platform::countedText(count) +
         (count == 1 ? " more attachment" : " more attachments");
}

// A size as a person reads it: "512 bytes", then in steps of 1,024 "1.2 MB"
// below ten of a unit and "12 KB" from there on, each rounded; a value that
// rounds up to the next step or unit is written there ("1.0 MB", not
// "1,024 KB").
std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kStep = 1024;
  if (bytes < kStep) return platform::countedText(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KB", "MB", "GB"};
  std::uint64_t unit = 1;
  for (std::size_t index = 0; index < std::size(units); ++index) {
    unit *= kStep;
    // Whole units and the rest apart, so that no product can overflow.
    const std::uint64_t whole = bytes / unit;
    const std::uint64_t rest = bytes % unit;
    const std::uint64_t tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
    if (tenths < 100) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[index];
    }
    const std::uint64_t rounded = whole + (rest >= unit / 2 ? 1 : 0);
    if (rounded < kStep || index + 1 == std::size(units)) {
      return platform::countedText(rounded) + " " + units[index];
    }
  }
  return {};
}

// How the list names an attachment: by its name, or, for one the sender gave
// no name, by what it holds, so that the list still tells them apart:
// "(unnamed, image/png, 12 KB)".
std::string listedName(const model::Attachment& attachment) {
  std::string name = attachment.name();
  if (!name.empty()) return name;
  std::string shown = "(unnamed";
  if (const std::string& type = attachment.mimeType(); !type.empty()) shown += ", " + type;
  if (const std::optional<std::uint64_t> size = attachment.size()) shown += ", " + sizeText(*size);
  return shown + ")";
}

}  // namespace

std::string MailPage::headerLine() { return "Trevasse (v" + version::text() + ")"; }

void MailPage::print(model::MailItem& mail) {
  const std::string step = handling::stepOf(Handler::Print);
  const std::string identity = mail.identity();
  const handling::PrintTexts texts{.what = "mail " + identity,
                                   .document = "page",
                                   .acceptedLine = "print: mail " + identity + ": page"};
  const handling::PrintOutcome outcome = handling::printOnce(
      completion_, mail, step, texts,
      [this](const platform::PrintJob& job) { return printer_.progressOf(job); },
      [&](const platform::JobCreated& created) -> std::optional<platform::PrintResult> {
        if (const std::optional<std::string> spent = pages_.spent()) {
          completion_.stepFailed(mail, step, *spent, false);
          return std::nullopt;
        }
        status("Print Mail(s)...");
        const Reading reading = read(mail);
        if (reading.missing) {
          completion_.stepFailed(mail, step, *reading.missing, true);
          return std::nullopt;
        }
        printPage(reading.content);
        platform::PrintResult result = printer_.endDocTracked(created);
        pages_.count(result);
        return result;
      });
  if (outcome == handling::PrintOutcome::Done) {
    completion_.handlerDone(mail, MessageKind::Mail, Handler::Print);
  }
}

MailPage::Reading MailPage::read(model::MailItem& mail) {
  Reading reading;
  Content& content = reading.content;
  // A message without a sender shows an empty name, as the window's field does.
  const std::shared_ptr<model::AddressEntry> sender = mail.sender();
  content.from = sender ? sender->name() : std::string();
  content.sent = platform::timeText(mail.timeSent(), mail.timeSentAsWritten());
  content.subject = mail.subject();
  content.text = mail.text();

  const std::shared_ptr<model::AttachmentCollection> attachments = mail.attachments();
  if (!attachments) {
    reading.missing = "Cant access the attachment of the Mail";
    return reading;
  }
  const int count = attachments->count();
  for (int position = 1; position <= count; ++position) {
    const std::shared_ptr<model::Attachment> attachment = attachments->item(position);
    if (!attachment) {
      reading.missing = "Cant access one of the Mail attachment";
      return reading;
    }
    content.attachmentNames.push_back(listedName(*attachment));
  }
  return reading;
}

void MailPage::printPage(const Content& content) {
  // The first line is empty and comes in whatever font the printer has now.
  printer_.endLine();
  printer_.setFontName("Arial");
  printer_.setFontSize(16);
  printer_.setFontUnderline(true);
  printer_.setFontBold(true);
  printer_.printLine(headerLine());
  printer_.setFontSize(12);
  printer_.endLine();

  labelled("From :", content.from);
  emphasis(true);
  labelled("Sent :", content.sent);
  emphasis(true);
  labelled("Subject :", content.subject);
  printer_.endLine();
  emphasis(true);

  printer_.printLine("Text :");
  printer_.endLine();
  emphasis(false);
  const std::size_t count = content.attachmentNames.size();
  if (sheets() == 0) {
    // One item: the printer turns the body's own line breaks into lines.
    printer_.printLine(content.text);
  } else {
    // The body takes the room left on the sheets but what the end of the
    // page needs: the mark of a cut, the empty line, the heading and its
    // empty line, and the first few attachments with a mark for the rest.
    const std::size_t kept = std::min(count, kAttachmentsKept);
    const std::size_t end = 4 + kept * kAttachmentRows + (count > kept ? 1 : 0);
    const std::size_t room = printer_.rowsLeft(sheets());
    const std::size_t left = printer_.printLineWithin(content.text, room > end ? room - end : 0);
    if (left > 0) printer_.printLine(platform::linesLeftOutText(left));
  }
  printer_.endLine();

  emphasis(true);
  printer_.printLine("Attachment(s) :");
  printer_.endLine();
  emphasis(false);

  status("Print Attachment(s)...");
  for (std::size_t index = 0; index < count; ++index) {
    const std::string line = "\u00B0) " + content.attachmentNames[index];
    if (sheets() == 0) {
      printer_.print(std::to_string(index + 1));
      printer_.printLine(line);
      continue;
    }
    // Each line keeps a row free for the count of those that do not fit.
    const std::size_t need = kAttachmentRows + (index + 1 < count ? 1 : 0);
    if (printer_.rowsLeft(sheets()) < need) {
      printer_.printLine(attachmentsLeftOut(count - index));
      break;
    }
    printer_.print(std::to_string(index + 1));
    (void)printer_.printLineWithin(line, kAttachmentRows);
  }
}

// A label in bold underlined type, then its value in plain type from the value
// column, so that the gap between the two stays blank. Within a limit of
// sheets a long value is cut after a few rows, and a line below it says how
// many were left out.
void MailPage::labelled(const std::string& label, const std::string& value) {
  printer_.print(label);
  emphasis(false);
  printer_.moveToColumn(kValueColumn);
  if (sheets() == 0) {
    printer_.printLine(value);
    return;
  }
  if (const std::size_t left = printer_.printLineWithin(value, kValueRows); left > 0) {
    printer_.moveToColumn(kValueColumn);
    printer_.printLine(platform::linesLeftOutText(left));
  }
}

void MailPage::emphasis(bool on) {
  printer_.setFontBold(on);
  printer_.setFontUnderline(on);
}

}  // namespace trevasse::printing
