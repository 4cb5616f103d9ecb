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
  Waiting,         // its job is printing, or held up at the printer: asked again next tick
  Preparing,       // its document is still being made ready; nothing went out yet
};

// A job that a printer spoiled (it ended with errors, or was aborted before
// any page came out) is printed again as a new job, up to this many jobs in
// all for one step.
inline constexpr int kMaxJobsPerStep = 3;

// Prepares the document and hands it to the print system, telling `created`
// of the job the moment the print system makes it. Nothing when the document
// could not be prepared; that reason has been reported already.
using SendDocument =
    std::function<std::optional<platform::PrintResult>(const platform::JobCreated&)>;
// Asks the print system where a job stands now.
using AskProgress = std::function<platform::JobProgress(const platform::PrintJob&)>;

// The one way a handling step becomes a print job, so that a message is never
// printed twice by accident, never lost, and done only once it is on paper:
//   - a step that is done (in this run, or before a crash) is not printed again;
//     one refused for good in this run is not tried again;
//   - the job is noted in the journal the moment the print system makes it,
//     before its document goes out, so that neither the next tick nor a
//     restart sends it again: both follow the noted job instead;
//   - a job is followed to its end, at every tick: completed, or cancelled by
//     a person, makes the step done; printing or held up at the printer keeps
//     it waiting, with the printer's reasons in view; one that ended with
//     errors, or was aborted before any page came out, is printed again as a
//     new job, up to kMaxJobsPerStep jobs, and then fails for good; one
//     aborted after pages came out, or cancelled at its time limit, fails for
//     good, since printing it again would put those pages out twice;
//   - a job the print system never got whole, or forgot, is printed again;
//   - a document still being prepared beside the caller keeps the step
//     pending, with how far it got in view: no failure, and nothing noted;
//   - a refusal is reported as the step's failure, transient or permanent as
//     the printer says.
PrintOutcome printOnce(Completion& completion, const model::MailItem& message,
                       const std::string& step, const PrintTexts& texts,
                       const AskProgress& askProgress, const SendDocument& send);

}  // namespace trevasse::handling
