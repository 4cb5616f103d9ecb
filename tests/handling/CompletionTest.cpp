/*
 * Drives Completion over a journal in a temporary folder, with a fake message and a fake window
 * whose options say which handlers are switched on. The tests report steps as done or failed, then
 * check the returned value, the message's read mark, and what the journal or the scan's failure
 * text holds. A message is complete once each handler switched on at that moment has reported; it
 * is then stored as read and its journal entry is dropped. beginScan() separates one scan's
 * failures from the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "handling/Completion.h"
#include "platform/TimeText.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::handling {
namespace {

using testing::FakeAddressEntry;
using testing::FakeMailItem;
using testing::FakeWindow;
using testing::TempDir;

// Member order matters: the journal's path comes from dir, and completion is built from journal
// and window. Destruction runs the other way, so the folder goes only after the journal that lives
// in it.
class CompletionRig {
 public:
  CompletionRig() { (void)journal.compact(); }

  TempDir dir;
  FakeWindow window;
  journal::Journal journal{dir / "journal"};
  Completion completion{journal, window};
  FakeMailItem message{"mail-1"};
};

// handlersDone and completeAfterEach run in parallel: the test indexes the second with the first's
// positions, so both need the same length.
struct Case {
  const char* name{};
  bool print{};
  bool forwardChecked{};
  // On by default, so a case names it only to switch forwarding off by this route.
  bool forwardEnabled = true;
  std::vector<Handler> handlersDone{};  // in this order
  std::vector<bool> completeAfterEach{};
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class EveryHandlerSwitchedOn : public ::testing::TestWithParam<Case> {};

TEST_P(EveryHandlerSwitchedOn, MustBeDoneBeforeTheMessageIsComplete) {
  const Case& c = GetParam();
  CompletionRig rig;
  rig.window.options(c.print, true, c.forwardChecked, c.forwardEnabled);
  // In PrintThenForward the first report returns false and leaves the message unread; the second
  // returns true and stores it as read. The return value and the read mark must agree after every
  // report, not just the last.
  for (std::size_t i = 0; i < c.handlersDone.size(); ++i) {
    EXPECT_EQ(rig.completion.handlerDone(rig.message, MessageKind::Mail, c.handlersDone[i]),
              c.completeAfterEach[i])
        << "after handler " << i;
    EXPECT_EQ(rig.message.storedAsRead(), c.completeAfterEach[i]) << "after handler " << i;
  }
}

// Forwarding counts as switched on only when its menu item is both checked and enabled. The last
// two cases take away one of these each, and printing alone then completes the message.
INSTANTIATE_TEST_SUITE_P(Options, EveryHandlerSwitchedOn,
                         ::testing::Values(Case{.name = "PrintOnly",
                                                .print = true,
                                                .handlersDone = {Handler::Print},
                                                .completeAfterEach = {true}},
                                           Case{.name = "ForwardOnly",
                                                .forwardChecked = true,
                                                .handlersDone = {Handler::Forward},
                                                .completeAfterEach = {true}},
                                           Case{.name = "PrintThenForward",
                                                .print = true,
                                                .forwardChecked = true,
                                                .handlersDone = {Handler::Print, Handler::Forward},
                                                .completeAfterEach = {false, true}},
                                           Case{.name = "ForwardThenPrint",
                                                .print = true,
                                                .forwardChecked = true,
                                                .handlersDone = {Handler::Forward, Handler::Print},
                                                .completeAfterEach = {false, true}},
                                           Case{.name = "ForwardNotEnabledIsOff",
                                                .print = true,
                                                .forwardChecked = true,
                                                .forwardEnabled = false,
                                                .handlersDone = {Handler::Print},
                                                .completeAfterEach = {true}},
                                           Case{.name = "ForwardNotCheckedIsOff",
                                                .print = true,
                                                .handlersDone = {Handler::Print},
                                                .completeAfterEach = {true}}),
                         [](const auto& test) { return std::string(test.param.name); });

// The second print report brings no new step. It makes Completion look at the options again, and
// with forwarding now unchecked the print already reported is enough.
TEST(Completion, AStepSwitchedOffMeanwhileIsNoLongerWaitedFor) {
  CompletionRig rig;
  rig.window.options(true, true, true);
  EXPECT_FALSE(rig.completion.handlerDone(rig.message, MessageKind::Fax, Handler::Print));
  rig.window.forward.checked_ = false;
  EXPECT_TRUE(rig.completion.handlerDone(rig.message, MessageKind::Fax, Handler::Print));
  EXPECT_TRUE(rig.message.storedAsRead());
}

// The zone is set before anything is formatted, because the sent time is shown in local time:
// 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC. tzset() makes the C library
// take up the new TZ, which then holds for the rest of the process.
TEST(Completion, FillsTheFieldsAndDropsTheJournalEntry) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  CompletionRig rig;
  rig.window.options(true, false, false);
  rig.message.sender_ =
      std::make_shared<FakeAddressEntry>("SMTP", "Bob Example", "bob@example.com");
  rig.message.subj = "Invoice";
  rig.message.timeSent_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // A step other than the handler's own, so that the journal checks below show the message's whole
  // entry going, not just its print step.
  ASSERT_TRUE(rig.completion.stepDone(rig.message, attachmentStep(1)));

  EXPECT_TRUE(rig.completion.handlerDone(rig.message, MessageKind::Mail, Handler::Print));

  EXPECT_EQ(rig.window.shown().from, "Bob Example");
  EXPECT_EQ(rig.window.shown().subject, "Invoice");
  EXPECT_EQ(rig.window.shown().sent, "11/14/23 22:13:20")
      << "the C locale's date and time, in local time";
  // The test gives the message no received time, and an absent time is shown as an empty text.
  EXPECT_EQ(rig.window.shown().received, "");
  EXPECT_EQ(rig.window.shown().type, "Mail");
  EXPECT_EQ(rig.message.updates, 1);
  EXPECT_FALSE(rig.journal.done("mail-1", attachmentStep(1)));
  EXPECT_FALSE(rig.journal.done("mail-1", stepOf(Handler::Print)));
}

TEST(Completion, AFailedUpdateKeepsTheStepsForTheNextTick) {
  CompletionRig rig;
  rig.window.options(true, false, false);
  rig.message.updateError = model::MessagingError("imap: INBOX: connection lost");
  EXPECT_THROW(rig.completion.handlerDone(rig.message, MessageKind::Fax, Handler::Print),
               model::MessagingError);
  // The print step is recorded before the message is updated, so it outlasts the failed update.
  // The next tick can then complete the message without printing it a second time.
  EXPECT_TRUE(rig.completion.done(rig.message, Handler::Print));

  rig.message.updateError.reset();
  EXPECT_TRUE(rig.completion.handlerDone(rig.message, MessageKind::Fax, Handler::Print));
  EXPECT_TRUE(rig.message.storedAsRead());
}

TEST(Completion, TheScanEndsOnItsFirstFailure) {
  CompletionRig rig;
  FakeMailItem other("mail-2");
  rig.completion.beginScan();
  EXPECT_FALSE(rig.completion.scanFailure());
  rig.completion.stepFailed(rig.message, "print", "print: mail-1: no default print queue", false);
  rig.completion.stepFailed(other, "forward", "forward: mail-2: smtp: 554 refused", true);
  // The first text stays although the second failure is the one for good. The last argument of
  // stepFailed decides only whether failedForGood() holds for that message and step.
  EXPECT_EQ(rig.completion.scanFailure(), "print: mail-1: no default print queue");
  EXPECT_FALSE(rig.completion.failedForGood(rig.message, "print"));
  EXPECT_TRUE(rig.completion.failedForGood(other, "forward"));

  // A new scan clears the failure text but keeps the marks of steps that failed for good.
  rig.completion.beginScan();
  EXPECT_FALSE(rig.completion.scanFailure());
  EXPECT_TRUE(rig.completion.failedForGood(other, "forward")) << "not tried again in this run";

  // A failure for good ends its scan on its text as well.
  rig.completion.stepFailed(other, "print", "print: mail-2: not a printable document", true);
  EXPECT_EQ(rig.completion.scanFailure(), "print: mail-2: not a printable document");
}

TEST(Completion, AStepThatCannotBeJournaledIsAFailure) {
  TempDir dir;
  // With a file named data in the way, the folder data/journal cannot be created, so no step can
  // be written.
  testing::writeFile(dir / "data", "an ordinary file where the folder should be");
  FakeWindow window;
  journal::Journal journal(dir / "data" / "journal");
  Completion completion(journal, window);
  FakeMailItem message("fax-1");
  completion.beginScan();

  EXPECT_FALSE(completion.stepDone(message, attachmentStep(1)));
  ASSERT_TRUE(completion.scanFailure());
  // rfind from position 0 can match only at the very start, so a result of 0 means the text begins
  // with "journal: ".
  EXPECT_EQ(completion.scanFailure()->rfind("journal: ", 0), 0U) << *completion.scanFailure();
  // stepDone returned false, yet the step counts as done: Completion remembers it for this run
  // even though the journal could not take it.
  EXPECT_TRUE(completion.done(message, attachmentStep(1)))
      << "the accepted step is not repeated in this run";
}

// An absent time must not turn into a date such as the epoch's.
TEST(TimeText, AnAbsentTimeIsAnEmptyText) { EXPECT_EQ(platform::timeText(std::nullopt), ""); }

}  // namespace
}  // namespace trevasse::handling
