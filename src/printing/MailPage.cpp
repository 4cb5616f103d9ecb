#include "printing/MailPage.h"

#include <cstdint>

#include "journal/TimeText.h"
#include "platform/Log.h"
#include "version/Version.h"

namespace trevasse::printing {

using journal::Handler;
using journal::MessageKind;

namespace {

// Values start in this column, one character cell of the current font each,
// so that they line up below each other whatever the length of their label.
constexpr int kValueColumn = 13;

}  // namespace

MailPage::MailPage(settings::SharedState& state, platform::StationView& window,
                   platform::MessageBoxes& boxes, platform::LinePrinter& printer,
                   journal::Completion& completion)
    : state_(state), window_(window), boxes_(boxes), printer_(printer), completion_(completion) {}

std::string MailPage::headerLine() { return "Trevasse (v" + version::text() + ")"; }

void MailPage::print() {
  model::MailItem& message = *state_.CurMessage;

  // The print system took this page already, in this run or before a
  // restart: the mail is only waiting to be completed, never printed again.
  if (completion_.done(message, Handler::Print)) {
    completion_.handlerDone(message, MessageKind::Mail, Handler::Print);
    return;
  }
  // Refused for good in this run; a person has to look at it, or a restart
  // tries once more.
  const std::string step = journal::stepOf(Handler::Print);
  if (completion_.failedForGood(message, step)) return;
  // An earlier run may have been killed while the page went to the print
  // system, or just after: the print system knows whether it got it.
  switch (completion_.earlierJobs(
      message, step, [this](const platform::PrintJob& job) { return printer_.fateOf(job); })) {
    case platform::JobFate::Received:
      completion_.handlerDone(message, MessageKind::Mail, Handler::Print);
      return;
    case platform::JobFate::Unknown:
      completion_.stepFailed(
          message, step,
          "print: mail " + message.identity() +
              ": the print system cannot tell what became of the page sent before the restart",
          false);
      return;
    case platform::JobFate::Lost:
      break;
  }

  status("Print Mail(s)...");
  const Content content = read(message);
  printPage(content);

  bool noted = true;
  const platform::PrintResult result = printer_.endDocTracked([&](const platform::PrintJob& job) {
    return noted = completion_.jobCreated(message, step, job);
  });
  // A note that could not be written has been reported as the step's failure.
  if (!noted) return;
  if (!result.accepted()) {
    const std::string reason =
        result.outcome.reason().empty()
            ? "print: mail " + message.identity() + ": refused by the print system"
            : result.outcome.reason();
    completion_.stepFailed(message, step, reason, result.outcome.permanent());
    return;
  }
  platform::logLine("print: mail " + message.identity() + ": page accepted as job " +
                    std::to_string(result.jobId));
  completion_.handlerDone(message, MessageKind::Mail, Handler::Print);
}

MailPage::Content MailPage::read(model::MailItem& message) {
  Content content;
  // A message without a sender shows an empty name, as the window's field does.
  const std::shared_ptr<model::AddressEntry> sender = message.sender();
  content.from = sender ? sender->name() : std::string();
  content.sent = journal::timeText(message.timeSent());
  content.subject = message.subject();
  content.text = message.text();

  state_.CurAttachments = message.attachments();
  if (!state_.CurAttachments) return content;
  content.hasAttachments = true;
  // The count is a 16-bit number to the messaging component; a larger one
  // wraps, and a negative count lists nothing.
  const auto count = static_cast<std::int16_t>(state_.CurAttachments->count());
  for (int position = 1; position <= count; ++position) {
    state_.CurAttachment = state_.CurAttachments->item(position);
    if (!state_.CurAttachment) {
      content.attachmentMissing = true;
      break;
    }
    content.attachmentNames.push_back(state_.CurAttachment->name());
  }
  return content;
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
  // One item: the printer turns the body's own line breaks into lines.
  printer_.printLine(content.text);
  printer_.endLine();

  emphasis(true);
  printer_.printLine("Attachment(s) :");
  printer_.endLine();
  emphasis(false);

  if (!content.hasAttachments) boxes_.fatal("Cant access the attachment of the Mail");
  status("Print Attachment(s)...");
  for (std::size_t index = 0; index < content.attachmentNames.size(); ++index) {
    printer_.print(std::to_string(index + 1));
    printer_.printLine("\u00B0) " + content.attachmentNames[index]);
  }
  if (content.attachmentMissing) boxes_.fatal("Cant access one of the Mail attachment");
}

// A label in bold underlined type, then its value in plain type from the value
// column, so that the gap between the two stays blank.
void MailPage::labelled(const std::string& label, const std::string& value) {
  printer_.print(label);
  emphasis(false);
  printer_.moveToColumn(kValueColumn);
  printer_.printLine(value);
}

void MailPage::emphasis(bool on) {
  printer_.setFontBold(on);
  printer_.setFontUnderline(on);
}

}  // namespace trevasse::printing
