#include "handling/PrintOnce.h"

#include "platform/Log.h"

namespace trevasse::handling {

PrintOutcome printOnce(Completion& completion, const model::MailItem& message,
                       const std::string& step, const PrintTexts& texts, const AskFate& askFate,
                       const SendDocument& send) {
  if (completion.done(message, step)) return PrintOutcome::Done;
  if (completion.failedForGood(message, step)) return PrintOutcome::RefusedEarlier;

  // An earlier run may have been killed while this document went to the print
  // system, or just after: the print system knows whether it got it.
  switch (completion.earlierJobs(message, step, askFate)) {
    case platform::JobFate::Received:
      return completion.stepDone(message, step) ? PrintOutcome::Done : PrintOutcome::Failed;
    case platform::JobFate::Unknown:
      completion.stepFailed(message, step,
                            "print: " + texts.what + ": the print system cannot tell what became of the " +
                                texts.document + " sent before the restart",
                            false);
      return PrintOutcome::Failed;
    case platform::JobFate::Lost:
      break;
  }

  bool noted = true;
  const std::optional<platform::PrintResult> result =
      send([&](const platform::PrintJob& job) { return noted = completion.jobCreated(message, step, job); });
  // A document that could not be prepared, or a note that could not be
  // written, has been reported as the step's failure already.
  if (!result || !noted) return PrintOutcome::Failed;
  if (!result->accepted()) {
    const base::Outcome& refusal = result->outcome;
    const std::string reason = refusal.reason().empty()
                                   ? "print: " + texts.what + ": refused by the print system"
                                   : refusal.reason();
    completion.stepFailed(message, step, reason, refusal.permanent());
    return PrintOutcome::Failed;
  }
  // The print system logs the job itself; this line ties it to the message.
  platform::logLine(texts.acceptedLine + " accepted as job " + std::to_string(result->jobId));
  return completion.stepDone(message, step) ? PrintOutcome::Done : PrintOutcome::Failed;
}

}  // namespace trevasse::handling
