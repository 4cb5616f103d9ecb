#pragma once

#include <functional>
#include <optional>
#include <string>

#include "handling/Completion.h"
#include "model/Model.h"
#include "platform/FilePrinter.h"

namespace trevasse::handling {

// How one print job of a message names itself in the texts it leaves.
struct PrintTexts {
  // What the job prints, in failure texts: "order.pdf", "mail <identity>".
  std::string what{};
  // What went to the print system: "job" for a file, "page" for the mail page.
  std::string document{};
  // The log line once it is accepted, up to " accepted as job N":
  // "print: fax <identity>: order.pdf".
  std::string acceptedLine{};
};

// The answer of printOnce().
enum class PrintOutcome {
  Done,            // the print system has it: now, earlier in this run, or before a restart
  Failed,          // failed now; the reason has been reported to the completion place
  RefusedEarlier,  // refused for good earlier in this run: not tried again until a restart
};

// Prepares the document and hands it to the print system, telling `created`
// of the job the moment the print system makes it. Nothing when the document
// could not be prepared; that reason has been reported already.
using SendDocument = std::function<std::optional<platform::PrintResult>(const platform::JobCreated&)>;
// Asks the print system what became of a job an earlier run made.
using AskFate = std::function<platform::JobFate(const platform::PrintJob&)>;

// The one way a handling step becomes a print job, so that a message is never
// printed twice by accident and never lost:
//   - a step that is done (in this run, or before a crash) is not printed again;
//     one refused for good in this run is not tried again;
//   - a job that an earlier run made but did not live to hear accepted is asked
//     about: the print system either has it whole (the step is done), never got
//     it (it is printed again), or cannot tell now (the step waits for the next
//     tick);
//   - the job is noted in the journal the moment the print system makes it,
//     before its document goes out, so that a kill right after the hand-over
//     is asked about at the restart instead of printing again;
//   - once the print system has accepted it, the step is recorded as done
//     before anything else happens; a refusal is reported as the step's
//     failure, transient or permanent as the printer says.
PrintOutcome printOnce(Completion& completion, const model::MailItem& message,
                       const std::string& step, const PrintTexts& texts, const AskFate& askFate,
                       const SendDocument& send);

}  // namespace trevasse::handling
