// Each print job followed to its end on a printer of the test's own making
// (test-backend): a fax is read once its job completed, printed again when
// the printer spoiled the job, and waits with the printer's reason in view
// while the printer is stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/cups/LockedPdf.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;
using States = std::vector<ipp_jstate_t>;

// A station whose default queue "Desk" is the test printer, and one fax
// with one PDF in its Inbox.
class JobFollow : public ::testing::Test {
 protected:
  // Writes the plan one step per line and closes it before the station starts, so no job can meet
  // a half-written plan. Jobs beyond the last step print normally: with {"fail"}, job 1 aborts and
  // job 2 completes.
  void startWithPlan(const std::vector<std::string>& plan,
                     const std::string& pdf = pdfDocument({"Order"})) {
    std::ofstream out(plan_);
    for (const std::string& step : plan) out << step << '\n';
    out.close();
    // Delivered before the start so that the first tick already finds the fax; the returned name
    // is what read() looks up.
    fax_ = rig_.maildir().deliver(
        internetForm(faxMail("Fax from +49 30 123456", {{"order.pdf", "application/pdf", pdf}})));
    rig_.start();
  }

  // Ticks until `done` holds, letting the scheduler work between two ticks.
  void tickUntil(const std::function<bool()>& done, const std::string& what) {
    // `done` is checked right after a tick, because the station's status and the fax's read mark
    // are what the tests wait on, and a job's end in the scheduler alone changes neither.
    testing::waitFor(
        [&] {
          rig_.tick();
          if (done()) return true;
          // A job on a stopped printer waits for a person, not for the scheduler.
          testing::waitFor(
              [&] {
                // Without this way out, a job pending on the stopped queue would use up kLongWait
                // here, and `done` would not be asked again.
                if (rig_.cups().stopped("Desk")) return true;
                for (const auto& job : rig_.cups().jobs()) {
                  // Just these two states count as unsettled; completed, aborted, cancelled or
                  // held jobs let the next tick come.
                  if (job.state == IPP_JSTATE_PENDING || job.state == IPP_JSTATE_PROCESSING)
                    return false;
                }
                return true;
              },
              "the jobs to settle", kLongWait);
          return false;
        },
        what, kLongWait);
  }

  // Keeps the order in which jobs() lists them; the tests compare whole lists, so an extra job
  // fails them just as a wrong state does.
  [[nodiscard]] States states() {
    States all;
    for (const auto& job : rig_.cups().jobs()) all.push_back(job.state);
    return all;
  }

  [[nodiscard]] bool read() { return rig_.maildir().seen(fax_); }

  StationRig rig_;
  // Must stay below rig_: members are initialised in order of declaration, and this one calls into
  // the rig's scheduler.
  std::filesystem::path plan_ = rig_.cups().addTestQueue("Desk");
  std::string fax_;
};

TEST_F(JobFollow, AFaxIsReadOnlyOnceItsJobCompleted) {
  // The second of sleep keeps the job unfinished while the checks after the first tick run.
  startWithPlan({"sleep 1"});
  rig_.tick();
  EXPECT_FALSE(read()) << "the job has not printed yet";
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: job "));

  tickUntil([&] { return read(); }, "the fax to be read");
  EXPECT_EQ(rig_.status(), "Ready");
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED}));
  rig_.tick();
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED})) << "a handled fax is not printed again";
}

TEST_F(JobFollow, AJobThePrinterAbortedIsPrintedExactlyOnceMore) {
  startWithPlan({"fail"});
  // Job 1 takes the only step and aborts, a later tick sends job 2, and its completion marks the
  // fax read.
  tickUntil([&] { return read(); }, "the fax to be read");
  EXPECT_EQ(states(), (States{IPP_JSTATE_ABORTED, IPP_JSTATE_COMPLETED}));
  EXPECT_EQ(rig_.status(), "Ready");
}

TEST_F(JobFollow, AfterThreeAbortedJobsTheFaxStaysUnreadWithTheReason) {
  startWithPlan({"fail", "fail", "fail"});
  tickUntil(
      [&] {
        // The count alone holds as soon as the third job is queued; the status text shows that the
        // station has also taken in its failure.
        return states().size() == 3 && rig_.status().find("3 jobs in all") != std::string::npos;
      },
      "the third job to fail");
  EXPECT_FALSE(read());
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: job "));
  EXPECT_THAT(rig_.status(), HasSubstr(" was aborted"));

  // Failed for good: not printed a fourth time in this run.
  rig_.tick();
  rig_.tick();
  EXPECT_EQ(states(), (States{IPP_JSTATE_ABORTED, IPP_JSTATE_ABORTED, IPP_JSTATE_ABORTED}));
  EXPECT_FALSE(read());
}

TEST_F(JobFollow, OnAStoppedPrinterTheFaxWaitsWithTheStateInViewAndPrintsOnceStartedAgain) {
  startWithPlan({"stop"});
  tickUntil([&] { return rig_.status().find("waits on Desk") != std::string::npos; },
            "the fax to wait on the stopped printer");
  // The number is fixed because the rig's scheduler is fresh for each test and this is its first
  // job.
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: job 1 waits on Desk: "));
  rig_.tick();
  EXPECT_FALSE(read());
  EXPECT_EQ(states().size(), 1U) << "a waiting job is not printed again";

  // Starting the queue again releases the job that was waiting, so the list below still holds a
  // single entry, now completed.
  rig_.cups().command({"cupsenable", "Desk"});
  tickUntil([&] { return read(); }, "the fax to be read");
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED}));
  EXPECT_EQ(rig_.status(), "Ready");
}

TEST_F(JobFollow, AJobCancelledByAPersonCountsAsHandledAndTheLogSaysWho) {
  // Long enough for the job to be still unfinished when the cancel command reaches it.
  startWithPlan({"sleep 30"});
  ::testing::internal::CaptureStderr();
  rig_.tick();
  // An assertion that ends the test, since front() on an empty list below would be undefined.
  ASSERT_EQ(states().size(), 1U);
  // cancel takes the queue name and job number joined by a hyphen, here "Desk-1".
  rig_.cups().command({"cancel", "Desk-" + std::to_string(rig_.cups().jobIds().front())});
  tickUntil([&] { return read(); }, "the fax to be read");
  const std::string log = ::testing::internal::GetCapturedStderr();

  // One entry shows that the cancelled job was not replaced by a new one, unlike an aborted job
  // with no page out.
  EXPECT_EQ(states(), (States{IPP_JSTATE_CANCELED}));
  EXPECT_THAT(log, HasSubstr("was cancelled by "));
}

// A job the journal cannot note could be neither followed nor kept from
// being printed twice. While the journal takes no records (here: a folder
// stands where its file should be), no job is made and the fax stays unread
// with the reason in view; once it takes records again the fax prints once.
TEST_F(JobFollow, WhileTheJournalTakesNoRecordsTheFaxWaitsUnreadThenPrintsOnce) {
  const std::filesystem::path journal = rig_.dir() / "data" / "trevasse" / "journal";
  std::filesystem::create_directories(journal);
  startWithPlan({});
  for (int tick = 0; tick < 3; ++tick) rig_.tick();
  EXPECT_FALSE(read());
  EXPECT_THAT(rig_.status(), HasSubstr("journal: " + journal.string()));
  EXPECT_TRUE(states().empty()) << "a job was made that the journal could not note";

  std::filesystem::remove(journal);
  tickUntil([&] { return read(); }, "the fax to be read");
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED}));
  rig_.tick();
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED}));
}

// The disk under the station's data fills up while it runs: the journal
// refuses the note of the job just made, which the station then cancels.
// That job is never taken for a person's cancel: the fax stays unread while
// the disk is full, and prints once there is room again.
TEST_F(JobFollow, OnAFullDiskTheFaxWaitsUnreadAndPrintsOnceThereIsRoomAgain) {
  const std::filesystem::path data = rig_.dir() / "data" / "trevasse";
  std::filesystem::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  rig_.start();
  rig_.tick();

  // Every block the disk has, the journal's last one included.
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  {
    std::ofstream journal(data / "journal", std::ios::binary | std::ios::app);
    while (journal.put('\n')) journal.flush();
  }
  fax_ = rig_.maildir().deliver(internetForm(faxMail(
      "Fax from +49 30 123456", {{"order.pdf", "application/pdf", pdfDocument({"Order"})}})));
  for (int tick = 0; tick < 4; ++tick) {
    rig_.tick();
    rig_.cups().waitUntilSettled(kLongWait);
  }
  EXPECT_FALSE(read());
  EXPECT_THAT(rig_.status(), HasSubstr("No space left on device"));
  for (const ipp_jstate_t state : states()) EXPECT_EQ(state, IPP_JSTATE_CANCELED);

  std::filesystem::remove(data / "filler");
  tickUntil([&] { return read(); }, "the fax to be read");
  const States all = states();
  EXPECT_EQ(std::count(all.begin(), all.end(), IPP_JSTATE_COMPLETED), 1) << all.size() << " jobs";
  EXPECT_EQ(std::count(all.begin(), all.end(), IPP_JSTATE_CANCELED), all.size() - 1);
}

TEST_F(JobFollow, AJobAbortedAfterAPageCameOutIsNotPrintedAgainAndTheReasonCountsThePages) {
  startWithPlan({"jam"});
  // Waits for the status rather than the job state: the decision not to print again is the
  // station's and shows there.
  tickUntil([&] { return rig_.status().find("was aborted") != std::string::npos; },
            "the jammed job to be given up");
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: job "));
  EXPECT_THAT(rig_.status(), HasSubstr("1 page"));
  EXPECT_FALSE(read());

  // Printing it again would put that page on paper twice.
  rig_.tick();
  rig_.tick();
  // After "fail" a second job would stand here by now; the page already out is what makes the
  // difference.
  EXPECT_EQ(states(), (States{IPP_JSTATE_ABORTED}));
  EXPECT_FALSE(read());
}

TEST_F(JobFollow, ARestartWhileAJobWaitsFollowsThatJobOnInsteadOfPrintingAgain) {
  startWithPlan({"stop"});
  tickUntil([&] { return rig_.status().find("waits on Desk") != std::string::npos; },
            "the fax to wait on the stopped printer");

  // The queue is still stopped, so job 1 outlives the first run and the second has to pick it up.
  rig_.restart();
  rig_.tick();
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: job 1 waits on Desk: "));
  EXPECT_EQ(states().size(), 1U) << "the new run knows the job of the old one";
  EXPECT_FALSE(read());

  rig_.cups().command({"cupsenable", "Desk"});
  tickUntil([&] { return read(); }, "the fax to be read");
  // A single completed job across both runs: the one sent before the restart.
  EXPECT_EQ(states(), (States{IPP_JSTATE_COMPLETED}));
}

using testing::passwordPdf;

TEST_F(JobFollow, APdfThatNeedsAPasswordStaysUnreadWithTheReasonAndNothingGoesToThePrinter) {
  // The plan is empty because no job should ever get as far as the printer.
  startWithPlan({}, passwordPdf());
  rig_.tick();
  EXPECT_THAT(rig_.status(), HasSubstr("print: order.pdf: the PDF needs a password"));
  // A second tick, so that a document merely held back at the first would show up as a job.
  rig_.tick();
  EXPECT_TRUE(states().empty()) << "the scheduler never saw the document";
  EXPECT_FALSE(read());
}

}  // namespace
}  // namespace trevasse::e2e
