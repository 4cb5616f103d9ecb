// The permanent part of the status bar: what still stands after a check.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/StatusFile.h"
#include "platform/StatusSummary.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-20 08:35:00 UTC.
const std::chrono::system_clock::time_point kCheck{seconds(1797755700)};

// Plays whole checks against a StatusSummary that writes to a fake status bar. The zone is pinned
// to UTC because the line shows clock times: kCheck reads 08:35 only there.
class SummaryRig {
 public:
  // tzset makes the C library take up the changed TZ. Both act on the whole process, not just on
  // this rig.
  SummaryRig() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // One check that comes to every message in `unread`.
  void check(std::initializer_list<const char*> unread, int copies = 0,
             std::optional<std::chrono::system_clock::time_point> since = std::nullopt) {
    // The order matters: the scan opens, the unread messages are named, the feed reports what
    // became of them, and only then is the check completed.
    summary.beginScan();
    for (const char* identity : unread) summary.seen(identity);
    // Calling an empty std::function throws, so a check without a feed skips it. A feed stays set
    // for later checks until a test replaces it.
    if (feed) feed();
    summary.checkCompleted(kCheck, copies, since);
  }

  // Declared before the summary that is built on it: members are initialised in this order and
  // destroyed in reverse.
  testing::FakeStatusBar part;
  StatusSummary summary{part};
  std::function<void()> feed;
};

// Shared by several reports, so that their queue and reason are equal and they can be counted as
// one group.
const PrinterHold kOutOfPaper{
    .kind = CountedKind::Fax, .queue = "Front-Desk", .reason = "out of paper"};

// Each row is one check on its own. An empty feed means nothing was held or failed, and an empty
// `since` goes with no waiting copies.
TEST(StatusSummary, SaysWhatStandsAfterTheCheck) {
  struct Case {
    const char* name;
    std::function<void(StatusSummary&)> feed;
    int copies = 0;
    std::optional<std::chrono::system_clock::time_point> since{};
    const char* expected;
  };
  const Case cases[] = {
      {"all well: the time of the check", {}, 0, {}, "08:35"},
      {"a copy waiting", {}, 1, kCheck - minutes(23), "08:35 · 1 copy waiting since 08:12"},
      {"copies waiting since another day",
       {},
       3,
       kCheck - hours(24),
       "08:35 · 3 copies waiting since 2026-12-19 08:35"},
      {"two faxes on one stopped printer are counted together",
       [](StatusSummary& s) {
         // Two identities with the same kind, queue and reason make one part with the count 2.
         s.held("fax-1", kOutOfPaper);
         s.held("fax-2", kOutOfPaper);
       },
       0,
       {},
       "08:35 · 2 faxes waiting on Front-Desk: out of paper"},
      {"one fax whose two attachments wait is one fax",
       [](StatusSummary& s) {
         // The count goes by identity, not by calls: the second report for fax-1 leaves it at 1.
         s.held("fax-1", kOutOfPaper);
         s.held("fax-1", kOutOfPaper);
       },
       0,
       {},
       "08:35 · 1 fax waiting on Front-Desk: out of paper"},
      {"failures for good, counted by kind and what is left undone",
       [](StatusSummary& s) {
         // Three failures give two parts, because the kind and the text of `what` form the group:
         // one fax, then two mails.
         s.failedForGood("fax-1", {.kind = CountedKind::Fax, .what = "not printable"});
         s.failedForGood("mail-1", {.kind = CountedKind::Mail, .what = "not forwarded"});
         s.failedForGood("mail-2", {.kind = CountedKind::Mail, .what = "not forwarded"});
       },
       0,
       {},
       "08:35 · 1 fax not printable · 2 mails not forwarded"},
      {"everything at once",
       [](StatusSummary& s) {
         // The kind comes from the hold and not from the identity, so "fax-2" counts as a mail
         // here. An empty queue name reads "the printer". The parts come in a fixed order: copies,
         // holds, failures.
         s.held("fax-2", {.kind = CountedKind::Mail, .queue = "", .reason = "held"});
         s.failedForGood("fax-1", {.kind = CountedKind::Fax, .what = "not printable"});
       },
       1, kCheck - minutes(23),
       "08:35 · 1 copy waiting since 08:12 · 1 mail waiting on the printer: held · 1 fax not "
       "printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, since failures are carried from one check to the next.
    SummaryRig rig;
    // An empty feed must not be wrapped: the lambda would count as set, and the call inside it
    // would throw.
    if (c.feed) rig.feed = [&] { c.feed(rig.summary); };
    rig.check({"fax-1", "fax-2", "mail-1", "mail-2"}, c.copies, c.since);
    EXPECT_EQ(rig.part.text(), c.expected);
  }
}

// One rig goes through several checks here, so each expectation depends on the checks before it.
TEST(StatusSummary, APartStaysTrueFromOneCheckToTheNext) {
  SummaryRig rig;
  EXPECT_EQ(rig.summary.text(kCheck), "no check yet");
  rig.feed = [&] {
    rig.summary.held("fax-1", kOutOfPaper);
    rig.summary.failedForGood("fax-2", {.kind = CountedKind::Fax, .what = "not printable"});
  };
  rig.check({"fax-1", "fax-2"});
  EXPECT_EQ(rig.part.text(),
            "08:35 · 1 fax waiting on Front-Desk: out of paper · 1 fax not printable");

  // The printer is seen to; the refused fax is not tried again, yet stays
  // unread and counted.
  rig.feed = {};
  // fax-1 is neither seen nor held this time, so its part goes. fax-2 is seen without a new
  // failure and keeps its old one.
  rig.check({"fax-2"});
  EXPECT_EQ(rig.part.text(), "08:35 · 1 fax not printable");
  rig.check({"fax-2"});
  // Three checks have run, all at the same moment. The second and third give the same text, so
  // only two were written.
  EXPECT_EQ(rig.part.texts.size(), 2U) << "an unchanged line is not written again";

  // Someone read it at the mail client.
  rig.check({});
  // fax-2 was not seen in this scan, which drops its failure and leaves the time alone.
  EXPECT_EQ(rig.part.text(), "08:35");

  // Both reports fall within one check: settling takes back the failure just recorded, though the
  // message was seen as unread.
  rig.feed = [&] {
    rig.summary.failedForGood("fax-3", {.kind = CountedKind::Fax, .what = "not printable"});
    rig.summary.settled("fax-3");
  };
  rig.check({"fax-3"});
  EXPECT_EQ(rig.part.text(), "08:35") << "a message handled after all";
}

// Where no one watches the window: the file holds every line, and the log
// takes one only when what stands changes, not at every new minute.
TEST(StatusFile, HoldsTheLastLineAndLogsChangesOfWhatStands) {
  const testing::TempDir dir;
  // The "runtime" folder does not exist yet; showing the first line has to make it.
  StatusFile file(dir / "runtime" / "status");
  ::testing::internal::CaptureStderr();
  // Five lines, three log entries: the first one, the copy appearing at 08:36 and the copy gone at
  // 08:38. The bare 08:36 and the 08:37 differ from their predecessors only in the time.
  for (const char* line : {"08:35", "08:36", "08:36 · 1 copy waiting since 08:12",
                           "08:37 · 1 copy waiting since 08:12", "08:38"}) {
    file.show(line);
    // Read after every call: the new line replaces the old one instead of being added to it.
    EXPECT_EQ(testing::readFile(file.path()), std::string(line) + "\n");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("trevasse: status: 08:35\n"), std::string::npos) << log;
  EXPECT_NE(log.find("trevasse: status: 08:36 · 1 copy waiting since 08:12\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("trevasse: status: 08:38\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// A monitor may delete the file, and the system may clean the runtime folder
// up while the station runs: the next line puts the file back, folder and all,
// without a failure in the log.
TEST(StatusFile, ComesBackWithTheNextLineAfterItOrItsFolderWasRemoved) {
  struct Case {
    const char* name;
    const char* removed;  // under the temporary folder
  };
  const Case cases[] = {
      {"the file removed", "runtime/trevasse/status"},
      {"its folder removed", "runtime/trevasse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    std::filesystem::create_directory(dir / "runtime");
    StatusFile file(dir / "runtime" / "trevasse" / "status");
    ::testing::internal::CaptureStderr();
    file.show("08:35");
    // remove_all takes a single file as well as a folder with its contents, so one call serves
    // both rows.
    std::filesystem::remove_all(dir / c.removed);
    file.show("08:36 · 1 fax not printable");
    file.show("08:37 · 1 fax not printable");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::readFile(file.path()), "08:37 · 1 fax not printable\n");
    // Compared for equality with 0700, so a single bit for group or others fails the test.
    EXPECT_EQ(std::filesystem::status(file.path().parent_path()).permissions(),
              std::filesystem::perms::owner_all)
        << "the folder is the running user's only";
    EXPECT_EQ(log.find(file.path().string() + ": "), std::string::npos) << log;
  }
}

TEST(StatusFile, AFileThatCannotBeWrittenIsLoggedOnceAndTheStationGoesOn) {
  const testing::TempDir dir;
  // A plain file in the folder's place makes the write fail whoever runs the test; permission bits
  // would not stop root.
  testing::writeFile(dir / "runtime", "an ordinary file where the folder should be");
  StatusFile file(dir / "runtime" / "status");
  ::testing::internal::CaptureStderr();
  file.show("08:35");
  file.show("08:36");
  file.show("08:36 · 1 fax not printable");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string failure = "status: " + (dir / "runtime" / "status").string() + ": ";
  EXPECT_NE(log.find(failure), std::string::npos) << log;
  // The first and last match are the same, so the failure appears once in three attempts. The
  // check above is needed too: with no match at all, both would be npos and equal.
  EXPECT_EQ(log.find(failure), log.rfind(failure)) << log;
  EXPECT_NE(log.find("status: 08:36 · 1 fax not printable"), std::string::npos) << log;
}

}  // namespace
}  // namespace trevasse::platform
