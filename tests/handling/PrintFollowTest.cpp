// A print job is followed to its end: a message is handled once its pages are
// on paper, not once the print system took the job.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

using platform::JobProgress;
using Stage = platform::JobProgress::Stage;

// One row of the table below. The defaults describe the plainest run: one tick, one job, the fax
// left unread, no text expected and no later refusal, so a row names just what differs.
struct FollowCase {
  const char* name{};
  // A single tick can use up several answers: when a job fails and is made again, the new job is
  // asked about in the same tick. The row aborted before any page came out spends two answers in
  // its one tick.
  std::vector<JobProgress> answers{};  // where the jobs stand, one answer per question
  int ticks = 1;
  int jobs = 1;          // jobs made in all
  bool read{};           // the fax is marked read in the end
  std::string shown{};   // the scan's text at the last tick; empty: none
  // An empty string is found in whatever was logged, so a row that leaves this out checks nothing
  // about the log.
  std::string logged{};  // part of the log
  // Set for the endings that stick: the jobs are given up, yet the fax is not counted as handled.
  bool refusedLater{};   // the next tick makes no job and keeps the fax unread
};

const JobProgress kUnderway{.stage = Stage::Underway};
const JobProgress kCompleted{.stage = Stage::Completed};
const JobProgress kOutOfPaper{.stage = Stage::Waiting, .reasons = "out of paper"};
// pagesOut keeps its default here; the row that sets it to 2 is the one where the same stage rules
// out a second job.
const JobProgress kNoPageOut{.stage = Stage::Aborted, .reasons = "the printer gave up"};
const JobProgress kPassword{.stage = Stage::CompletedWithErrors,
                            .reasons = "the document needs a password"};

// The rows fall into three groups. Underway, Waiting and Unknown keep the same job and ask again
// at the next tick. Lost, an abort with no page out and an ending with errors lead to a new job,
// up to three in all. An abort after pages came out, a time limit and a person's cancelling make
// no new job, and of these only the cancelling marks the fax read.
const FollowCase kFollowCases[] = {
    {.name = "printing at the first tick, completed at the second",
     .answers = {kUnderway, kCompleted},
     .ticks = 2,
     .read = true,
     .logged = "print: fax from \"Ann Sender\" \"Order 17\": order.pdf: job 1 on PDF printed"},
    {.name = "still printing",
     .answers = {kUnderway},
     .shown = "print: order.pdf: job 1 on PDF is printing"},
    {.name = "waiting on a printer out of paper",
     .answers = {kOutOfPaper, kOutOfPaper},
     .ticks = 2,
     .shown = "print: order.pdf: job 1 waits on PDF: out of paper",
     .logged = "print: fax from \"Ann Sender\" \"Order 17\": order.pdf: job 1 waits on PDF: out "
               "of paper"},
    {.name = "aborted before any page came out, then printed",
     .answers = {kNoPageOut, kCompleted},
     .jobs = 2,
     .read = true,
     .logged = "job 1 on PDF was aborted: the printer gave up; printed again"},
    {.name = "spoiled three times",
     .answers = {kPassword, kPassword, kPassword},
     .jobs = 3,
     .shown = "print: order.pdf: job 3 on PDF ended with errors: the document needs a password "
              "(3 jobs in all)",
     .refusedLater = true},
    {.name = "aborted after two pages came out",
     .answers = {{.stage = Stage::Aborted, .pagesOut = 2, .reasons = "paper jam"}},
     .shown = "print: order.pdf: job 1 on PDF was aborted after 2 pages came out: paper jam; not "
              "printed again, so that no page comes out twice",
     .refusedLater = true},
    {.name = "cancelled by a person",
     .answers = {{.stage = Stage::Canceled, .canceledBy = "its owner ann"}},
     .read = true,
     .logged = "print: fax from \"Ann Sender\" \"Order 17\": order.pdf: job 1 on PDF was "
               "cancelled by its owner ann; counted as handled"},
    {.name = "cancelled at its time limit",
     .answers = {{.stage = Stage::TimedOut}},
     .shown = "print: order.pdf: job 1 on PDF was cancelled at its time limit: it took too long; "
              "not printed again",
     .refusedLater = true},
    {.name = "lost by the print system",
     .answers = {{.stage = Stage::Lost}, kCompleted},
     .jobs = 2,
     .read = true},
    {.name = "a print system that cannot tell now",
     .answers = {{.stage = Stage::Unknown}, kCompleted},
     .ticks = 2,
     .read = true},
};

TEST(PrintFollow, AFaxIsHandledOnceItsJobIsOnPaper) {
  for (const FollowCase& c : kFollowCases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig;
    // The script is a copy, as the rows are const and the printer takes one answer from it for
    // each question.
    rig.filePrinter.progressScript = {c.answers.begin(), c.answers.end()};
    const auto fax = rig.fax();
    fax->attachments_->add("order.pdf", "%PDF-1.4");

    ::testing::internal::CaptureStderr();
    for (int tick = 0; tick < c.ticks; ++tick) rig.printFax(*fax);
    // The capture spans all ticks of the row, while scanFailure below tells only how the last one
    // ended.
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(rig.filePrinter.jobs.size(), static_cast<std::size_t>(c.jobs));
    EXPECT_EQ(fax->storedAsRead(), c.read);
    // No text at all and an empty text compare equal here, which is how a row without shown
    // expects a clean scan.
    EXPECT_EQ(rig.completion->scanFailure().value_or(""), c.shown);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.refusedLater) {
      // One tick beyond the row's own: the job count must stand still, so a spoiled fax stays at 3
      // jobs and does not begin another three.
      rig.printFax(*fax);
      EXPECT_EQ(rig.filePrinter.jobs.size(), static_cast<std::size_t>(c.jobs));
      EXPECT_FALSE(fax->storedAsRead());
    }
  }
}

TEST(PrintFollow, AWaitingJobIsNoFailureOfTheMessageAndOneLogLineWhileItWaits) {
  HandlerRig rig;
  // Set as the standing answer, not as a script: two attachments over two ticks ask more than
  // once, and each question must hear the same.
  rig.filePrinter.progress = {.stage = Stage::Waiting, .reasons = "out of paper"};
  const auto fax = rig.fax();
  fax->attachments_->add("a.pdf", "%PDF-1.4");
  fax->attachments_->add("b.pdf", "%PDF-1.4");

  ::testing::internal::CaptureStderr();
  rig.printFax(*fax);
  rig.printFax(*fax);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The second attachment is not held up by the first one's job, and the
  // message's forwarding goes on.
  EXPECT_EQ(rig.printedTitles(), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  // The scan ends on the wait, as no step failed.
  EXPECT_EQ(rig.completion->scanFailure(), "print: a.pdf: job 1 waits on PDF: out of paper");
  EXPECT_FALSE(fax->storedAsRead());
  const std::string line =
      "print: fax from \"Ann Sender\" \"Order 17\": a.pdf: job 1 waits on PDF: out of paper";
  // Needed before the next check: if the line were missing, find and rfind would both give npos
  // and compare equal.
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;

  // The default progress lets both waiting jobs finish. The count of 2 at the end shows that they
  // were followed and not replaced.
  rig.filePrinter.progress = {};
  rig.printFax(*fax);
  EXPECT_TRUE(fax->storedAsRead());
  EXPECT_EQ(rig.filePrinter.jobs.size(), 2U);
}

TEST(PrintFollow, AFaxIsForwardedWhileItsJobPrintsAndOnlyOnce) {
  HandlerRig rig;
  rig.config.profile = "Office";
  rig.targetNames({"Ann"});
  rig.window.options(true, false, true);
  rig.filePrinter.progressScript = {kUnderway, kCompleted};
  rig.logOn();
  FakeMailItem& fax = rig.deliver("fax-1", true);

  rig.scanner->scan();
  EXPECT_EQ(rig.storedCopies().size(), 1U) << "forwarding does not wait for the paper";
  EXPECT_FALSE(fax.storedAsRead());
  rig.scanner->scan();
  EXPECT_TRUE(fax.storedAsRead());
  // By now the fax is read, so a third scan must add neither a copy nor a job.
  rig.scanner->scan();

  EXPECT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_EQ(rig.filePrinter.jobs.size(), 1U);
}

TEST(PrintFollow, ARestartGoesOnFollowingTheJobInsteadOfPrintingAgain) {
  HandlerRig rig;
  // The script belongs to the rig's printer and carries on across both restarts, one answer for
  // each of the three runs.
  rig.filePrinter.progressScript = {kUnderway, kOutOfPaper, kCompleted};
  const auto fax = rig.fax();
  fax->attachments_->add("order.pdf", "%PDF-1.4");

  rig.printFax(*fax);
  rig.restart();
  rig.printFax(*fax);
  EXPECT_EQ(rig.completion->scanFailure(), "print: order.pdf: job 1 waits on PDF: out of paper");
  rig.restart();
  rig.printFax(*fax);

  EXPECT_EQ(rig.filePrinter.jobs.size(), 1U);
  // Each run asks about job 1, so the job's number outlived the restarts; a forgotten number would
  // have led to a second job.
  EXPECT_EQ(rig.filePrinter.asked, (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(fax->storedAsRead());
}

TEST(PrintFollow, TheMailPageIsFollowedTheSameWay) {
  HandlerRig rig;
  rig.window.options(true, true, false);
  // The first tick takes two answers: job 1 aborts with no page out, and job 2, made at once, is
  // underway. The second tick hears that job 2 completed.
  rig.linePrinter.progressScript = {kNoPageOut, kUnderway, kCompleted};
  const auto mail = rig.mail();

  rig.printMail(*mail);
  EXPECT_FALSE(mail->storedAsRead());
  EXPECT_EQ(rig.completion->scanFailure(), "print: mail mail-1: job 2 is printing");
  rig.printMail(*mail);

  EXPECT_TRUE(mail->storedAsRead());
  const std::vector<std::string>& operations = rig.linePrinter.operations();
  // One endDoc for each job, the aborted one and its successor; the second tick printed nothing.
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "endDoc"), 2);
}

}  // namespace
}  // namespace trevasse::testing
