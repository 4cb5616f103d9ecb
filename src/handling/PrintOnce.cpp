#include "handling/PrintOnce.h"

#include <vector>

#include "platform/Log.h"

namespace trevasse::handling {
namespace {

using Stage = platform::JobProgress::Stage;

// What following the step's latest job decided.
enum class FollowUp { Finished, PrintAgain };

std::string jobText(const platform::PrintJob& job) {
  std::string text = "job " + std::to_string(job.jobId);
  if (!job.queue.empty()) text += " on " + job.queue;
  return text;
}

std::string pagesText(int pages) {
  return std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

// The scheduler's reason, or a plain word when it gave none.
std::string because(const platform::JobProgress& progress, const char* otherwise) {
  return progress.reasons.empty() ? otherwise : progress.reasons;
}

class JobFollower {
 public:
  JobFollower(Completion& completion, const model::MailItem& message, const std::string& step,
              const PrintTexts& texts)
      : completion_(completion), message_(message), step_(step), texts_(texts) {}

  // Asks where the step's latest job stands and acts on it; `outcome` is set
  // when the step is finished for this tick.
  FollowUp follow(const std::vector<platform::PrintJob>& jobs, const AskProgress& askProgress,
                  PrintOutcome& outcome) {
    const platform::PrintJob& job = jobs.back();
    const int jobsMade = static_cast<int>(jobs.size());
    const platform::JobProgress progress = askProgress(job);
    const std::string head = "print: " + texts_.what + ": " + jobText(job);
    switch (progress.stage) {
      case Stage::Completed:
        completion_.logAbout(message_, head + " printed");
        outcome = done();
        return FollowUp::Finished;
      case Stage::Canceled:
        // Someone at the printer chose not to have it: that is their call,
        // and printing it again behind their back would undo it.
        completion_.logAbout(message_,
                             head + " was cancelled by " +
                                 (progress.canceledBy.empty() ? "a person" : progress.canceledBy) +
                                 "; counted as handled");
        outcome = done();
        return FollowUp::Finished;
      case Stage::Underway:
        completion_.stepWaiting(message_, step_, head + " is printing", false);
        outcome = PrintOutcome::Waiting;
        return FollowUp::Finished;
      case Stage::Waiting:
        completion_.stepWaiting(
            message_, step_,
            "print: " + texts_.what + ": job " + std::to_string(job.jobId) + " waits on " +
                (job.queue.empty() ? "the printer" : job.queue) + ": " + because(progress, "held"),
            true, platform::PrinterHold{.queue = job.queue, .reason = because(progress, "held")});
        outcome = PrintOutcome::Waiting;
        return FollowUp::Finished;
      case Stage::Unknown:
        completion_.stepWaiting(message_, step_,
                                "print: " + texts_.what +
                                    ": the print system cannot tell what became of " +
                                    jobText(job) + " now",
                                true);
        outcome = PrintOutcome::Waiting;
        return FollowUp::Finished;
      case Stage::Lost:
        completion_.logAbout(message_,
                             head + " never reached the print system whole; printed again");
        if (!completion_.jobDropped(message_, step_, job)) {
          outcome = PrintOutcome::Failed;
          return FollowUp::Finished;
        }
        return FollowUp::PrintAgain;
      case Stage::TimedOut:
        fail(head + " was cancelled at its time limit: " + because(progress, "it took too long") +
             "; not printed again");
        outcome = PrintOutcome::Failed;
        return FollowUp::Finished;
      case Stage::Aborted:
        if (progress.pagesOut > 0) {
          fail(head + " was aborted after " + pagesText(progress.pagesOut) +
               " came out: " + because(progress, "the printer gave it up") +
               "; not printed again, so that no page comes out twice");
          outcome = PrintOutcome::Failed;
          return FollowUp::Finished;
        }
        return spoiled(head + " was aborted: " + because(progress, "the printer gave it up"),
                       jobsMade, outcome);
      case Stage::CompletedWithErrors:
        return spoiled(head + " ended with errors: " + because(progress, "no reason given"),
                       jobsMade, outcome);
    }
    outcome = PrintOutcome::Failed;
    return FollowUp::Finished;
  }

 private:
  // The job's note went to disk before its document went out, and after a
  // crash the print system tells what became of it: the step's own record
  // need not cost a sync of its own.
  PrintOutcome done() {
    return completion_.stepDone(message_, step_, journal::Journal::Durability::WithNextOnDisk)
               ? PrintOutcome::Done
               : PrintOutcome::Failed;
  }

  void fail(const std::string& reason) { completion_.stepFailed(message_, step_, reason, true); }

  // A job that nothing usable came out of: printed again while the step has
  // jobs left, and else failed for good.
  FollowUp spoiled(const std::string& what, int jobsMade, PrintOutcome& outcome) {
    if (jobsMade >= kMaxJobsPerStep) {
      fail(what + " (" + std::to_string(jobsMade) + " jobs in all)");
      outcome = PrintOutcome::Failed;
      return FollowUp::Finished;
    }
    completion_.logAbout(message_, what + "; printed again");
    return FollowUp::PrintAgain;
  }

  Completion& completion_;
  const model::MailItem& message_;
  const std::string& step_;
  const PrintTexts& texts_;
};

}  // namespace

PrintOutcome printOnce(Completion& completion, const model::MailItem& message,
                       const std::string& step, const PrintTexts& texts,
                       const AskProgress& askProgress, const SendDocument& send) {
  if (completion.done(message, step)) return PrintOutcome::Done;
  if (completion.failedForGood(message, step)) return PrintOutcome::RefusedEarlier;

  JobFollower follower(completion, message, step, texts);
  // Each pass either finishes the step for this tick or makes one more job,
  // and the follower stops making jobs at kMaxJobsPerStep.
  for (int sent = 0;; ++sent) {
    if (const std::vector<platform::PrintJob> jobs = completion.notedJobs(message, step);
        !jobs.empty()) {
      PrintOutcome outcome = PrintOutcome::Failed;
      if (follower.follow(jobs, askProgress, outcome) == FollowUp::Finished) return outcome;
    }

    if (sent == kMaxJobsPerStep) {
      // Only a print system that loses every job it takes gets here.
      completion.stepFailed(message, step,
                            "print: " + texts.what + ": the print system lost " +
                                std::to_string(sent) + " jobs in a row",
                            false);
      return PrintOutcome::Failed;
    }
    // A job the journal could not note would be cancelled the moment it is
    // made; none is made until the journal takes records again.
    if (!completion.journalTakesRecords(message, step)) return PrintOutcome::Failed;
    std::optional<platform::PrintJob> made;
    bool noted = true;
    const std::optional<platform::PrintResult> result = send([&](const platform::PrintJob& job) {
      made = job;
      return noted = completion.jobCreated(message, step, job);
    });
    // A document that could not be prepared, or a note that could not be
    // written, has been reported as the step's failure already.
    if (!result || !noted) return PrintOutcome::Failed;
    if (result->preparing) {
      completion.stepWaiting(message, step, result->outcome.reason(), false);
      return PrintOutcome::Preparing;
    }
    if (!result->accepted()) {
      // The printer cancelled the job it made, so it is not followed.
      if (made && !completion.jobDropped(message, step, *made)) return PrintOutcome::Failed;
      const base::Outcome& refusal = result->outcome;
      const std::string reason = refusal.reason().empty()
                                     ? "print: " + texts.what + ": refused by the print system"
                                     : refusal.reason();
      completion.stepFailed(message, step, reason, refusal.permanent());
      return PrintOutcome::Failed;
    }
    // The print system logs the job itself; this line ties it to the message.
    platform::logLine(texts.acceptedLine + " accepted as job " + std::to_string(result->jobId));
    if (!made) {
      // A printer that tells of no job cannot be asked about it either.
      return completion.stepDone(message, step) ? PrintOutcome::Done : PrintOutcome::Failed;
    }
  }
}

}  // namespace trevasse::handling
