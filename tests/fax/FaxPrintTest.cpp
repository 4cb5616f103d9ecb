#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/TimeText.h"
#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

namespace fs = std::filesystem;
using Kind = FakeFilePrinter::Kind;
using Texts = std::vector<std::string>;

// The set makes the result independent of the order in which the directory is read. Only direct
// entries are listed, and a folder that does not exist throws, so it must have been made before
// this is called.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// lstat reports on a symbolic link itself instead of following it. The mask drops the file type
// and keeps the permission bits, so a regular file of 0100600 gives 0600. If the call fails, the
// zeroed struct makes the result 0 after the failure is noted.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Titles come in the order of the jobs, so comparing them checks the printing order too. A refused
// or still prepared document counts in the printer's calls but leaves no job here.
std::vector<std::string> titlesOf(const FakeFilePrinter& printer) {
  std::vector<std::string> titles;
  for (const auto& job : printer.jobs) titles.push_back(job.title);
  return titles;
}

class FaxPrint : public ::testing::Test {
 protected:
  // The options are set before any test body runs, and googletest builds a new fixture for each
  // test, so no journal, folder or printer state passes from one test to another.
  FaxPrint() { rig.window.options(true, false, false); }
  HandlerRig rig;
};

TEST_F(FaxPrint, WithoutAttachmentsIsMarkedReadAndShown) {
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.timeReceived_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  ::testing::internal::CaptureStderr();
  rig.printFax(message);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(rig.window.status_.texts, (Texts{"Set Attachments...", "Find 0 Attachment(s)..."}));
  EXPECT_EQ(rig.filePrinter.calls, 0);
  EXPECT_EQ(occurrences(log, "trevasse: print: fax fax-1: no attachment, nothing printed\n"), 1U)
      << log;
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_EQ(message.updates, 1);
  EXPECT_EQ(rig.window.shown().from, "Ann Sender");
  EXPECT_EQ(rig.window.shown().subject, "Order 17");
  EXPECT_EQ(rig.window.shown().sent, "") << "a message without a date shows an empty time";
  EXPECT_EQ(rig.window.shown().received, platform::timeText(message.timeReceived_));
  EXPECT_FALSE(rig.window.shown().received.empty());
  EXPECT_EQ(rig.window.shown().type, "Fax");
}

// Its copy waits on an Outbox that cannot take it yet, so the fax stays
// unread and comes back at every tick: the print is done, and said, once.
TEST_F(FaxPrint, WithoutAttachmentsNothingPrintedIsLoggedOnceWhileTheCopyWaits) {
  rig.window.options(true, false, true);
  rig.targetNames({"Bob Example"});
  rig.outbox().addError = model::MessagingError("outbox: Outbox: cannot be written now");
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;

  ::testing::internal::CaptureStderr();
  for (int tick = 0; tick < 3; ++tick) {
    rig.printFax(message);
    rig.forward(message, handling::MessageKind::Fax);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(occurrences(log, "no attachment, nothing printed"), 1U) << log;
  EXPECT_TRUE(rig.completion->done(message, handling::Handler::Print));
  EXPECT_FALSE(message.storedAsRead());

  rig.outbox().addError.reset();
  rig.printFax(message);
  rig.forward(message, handling::MessageKind::Fax);
  EXPECT_TRUE(message.storedAsRead());
}

TEST_F(FaxPrint, TwoAttachmentsOfOneNameArePrintedEachWithItsOwnBytes) {
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.attachments_->add("scan.tif", "first page");
  message.attachments_->add("scan.tif", "second page");
  // What stands in the folder while each job is handed over.
  std::vector<std::set<std::string>> entries;
  // The hook runs while the saved file still stands in the folder. Looking after printFax would be
  // too late, as the file has been removed by then.
  rig.filePrinter.beforeEach = [&](int, const std::string&) {
    entries.push_back(entriesOf(rig.folder()));
    EXPECT_EQ(modeOf(rig.folder() / "scan.tif"), 0600);
  };

  rig.printFax(message);

  ASSERT_EQ(rig.filePrinter.jobs.size(), 2U);
  EXPECT_EQ(rig.filePrinter.jobs[0].bytes, "first page");
  EXPECT_EQ(rig.filePrinter.jobs[1].bytes, "second page");
  // Each of the two snapshots holds the single name scan.tif: the first file was gone before the
  // second was saved, so the equal names need no renaming.
  EXPECT_EQ(entries, (std::vector<std::set<std::string>>(2, {"scan.tif"})));
  EXPECT_TRUE(entriesOf(rig.folder()).empty()) << "a file is removed once it is printed";
  EXPECT_EQ(modeOf(rig.cache()), 0700);
  EXPECT_EQ(modeOf(rig.folder()), 0700);
  // The printing text appears once for each attachment, after the two texts that every fax gets.
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Set Attachments...", "Find 2 Attachment(s)...",
                                             "Print Attachment(s)...", "Print Attachment(s)..."}));
  EXPECT_TRUE(message.storedAsRead());
}

TEST_F(FaxPrint, HostileNamesStayInsideTheFolder) {
  // An absolute path next to the cache folder. A save that took the name as it stands would leave
  // a file called "outside" there, which the listing at the end would show.
  const fs::path outside = rig.dir / "outside";
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  const std::vector<std::string> names = {"../x",        outside.string(), "a\\b", "*", "..",
                                          "line\nbreak", "..\\..\\y",      "",     ".", "dir/"};
  for (const std::string& name : names) message.attachments_->add(name, "data of " + name);
  // Gathers the names over all the hand-overs, since each file is removed before the next one is
  // saved.
  std::set<std::string> saved;
  rig.filePrinter.beforeEach = [&](int, const std::string&) {
    for (const std::string& entry : entriesOf(rig.folder())) saved.insert(entry);
  };

  // The part after the last slash or backslash becomes the name, so "../x" gives "x" and "a\b"
  // gives "b". Where nothing usable remains, the position counted from 1 makes the name: ".." is
  // the fifth, hence attachment-5.txt, and "dir/" the tenth, hence attachment-10.txt.
  rig.printFax(message);

  // Each is saved as plain text, which its extension tells when its name is none.
  EXPECT_EQ(saved, (std::set<std::string>{"x", "outside", "b", "*", "attachment-5.txt",
                                          "attachment-6.txt", "y", "attachment-8.txt",
                                          "attachment-9.txt", "attachment-10.txt"}));
  // Both listings must match exactly, so a file that escaped into the cache folder or the folder
  // above it would show as an extra name.
  EXPECT_EQ(entriesOf(rig.cache()), std::set<std::string>{"attachments"});
  EXPECT_EQ(entriesOf(rig.dir.path()), (std::set<std::string>{"cache", "data"}));
  ASSERT_EQ(rig.filePrinter.jobs.size(), names.size());
  EXPECT_TRUE(message.storedAsRead());
}

TEST_F(FaxPrint, ANameThatIsNoTextNeverKeepsTheFaxFromPrintingAndTheLogKeepsIt) {
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  // The two bytes are UTF-8 continuation bytes without a lead byte, so the name is not valid text.
  // The content decides the extension instead.
  message.attachments_->add("\x90\x90..", "%PDF-1.4");

  ::testing::internal::CaptureStderr();
  rig.printFax(message);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The leading %PDF gives .pdf here, where plain content under an unusable name gives .txt.
  EXPECT_EQ(titlesOf(rig.filePrinter), Texts{"attachment-1.pdf"});
  EXPECT_TRUE(message.storedAsRead());
  // The log keeps the original name with each unreadable byte written as a percent sign and two
  // hex digits, so the attachment can still be traced to what was sent.
  EXPECT_NE(log.find("attachment 1 is named \"%90%90..\", which cannot be a file name: saved "
                     "as attachment-1.pdf"),
            std::string::npos)
      << log;
}

// The journal puts every record on disk before it returns; in a folder held in
// memory the tens of thousands of them below take a moment, not a minute.
std::filesystem::path memoryBackedFolder() {
  // /dev/shm is the usual memory-backed folder on Linux. Where it is missing the test still holds,
  // only slower.
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// More attachments than a 16-bit count holds: every one of them is printed,
// the last one too, before the fax counts as handled.
TEST(FaxPrintCounts, EveryAttachmentOfAFaxOfAnyNumberIsPrinted) {
  // A signed 16-bit count ends at 32767; 32769 would wrap to -32767 there, and a loop up to it
  // would print nothing.
  constexpr int kAttachments = 32'769;
  const char* const oldTmpdir = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid after setenv. The
  // pointer itself is used later only to tell whether the variable was set.
  const std::string keptTmpdir = oldTmpdir != nullptr ? oldTmpdir : "";
  ::setenv("TMPDIR", memoryBackedFolder().c_str(), 1);
  // The rig must be built while TMPDIR points to the memory-backed folder, since it takes its own
  // folder at construction. The variable can be put back right afterwards.
  HandlerRig rig;
  // An unset variable is removed again instead of being set to empty, because programs can tell
  // the two apart.
  if (oldTmpdir != nullptr) {
    ::setenv("TMPDIR", keptTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  const auto fax = rig.fax();
  for (int i = 1; i <= kAttachments; ++i) fax->attachments_->add(std::to_string(i), "page");

  rig.printFax(*fax);

  // This check stops the test on a wrong count, since back() on an empty list would be undefined.
  ASSERT_EQ(rig.filePrinter.jobs.size(), static_cast<std::size_t>(kAttachments));
  EXPECT_EQ(rig.filePrinter.jobs.back().title, std::to_string(kAttachments));
  EXPECT_EQ(rig.window.status_.texts.at(1), "Find 32769 Attachment(s)...");
  EXPECT_TRUE(fax->storedAsRead());
}

// The obstacle is a condition that may pass: the fax stays unread and a later tick tries it again,
// without a restart.
TEST_F(FaxPrint, AnOrdinaryFileWhereTheFolderShouldBeLeavesTheFaxUnread) {
  writeFile(rig.folder(), "not a folder");
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.attachments_->add("page.tif", "II*");

  rig.printFax(message);
  EXPECT_EQ(rig.filePrinter.calls, 0);
  EXPECT_FALSE(message.storedAsRead());
  // Stops here when no reason was noted, because the next check dereferences the optional.
  ASSERT_TRUE(rig.completion->scanFailure());
  EXPECT_NE(
      rig.completion->scanFailure()->find("an ordinary file stands where the folder should be"),
      std::string::npos);
  // The file in the way belongs to somebody else and must be neither replaced nor emptied.
  EXPECT_EQ(readFile(rig.folder()), "not a folder");

  // With the obstacle gone, the same run makes the folder, prints the attachment and clears the
  // reason of the earlier tick.
  fs::remove(rig.folder());
  rig.printFax(message);
  EXPECT_EQ(titlesOf(rig.filePrinter), Texts{"page.tif"});
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_FALSE(rig.completion->scanFailure());
}

TEST_F(FaxPrint, AnAttachmentThatCannotBeSavedIsNotPrinted) {
  // The older file has the very name the attachment will get, so a handler that printed whatever
  // stands there after a failed save would print the wrong fax.
  writeFile(rig.folder() / "scan.tif", "an older fax");
  // Both folders get mode 0700, the mode the handler itself gives them, which leaves the armed
  // write error as the reason for the failure.
  fs::permissions(rig.cache(), fs::perms::owner_all);
  fs::permissions(rig.folder(), fs::perms::owner_all);
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  auto attachment = message.attachments_->add("scan.tif", "this fax");
  attachment->writeError = model::MessagingError("disk full");

  rig.printFax(message);
  EXPECT_EQ(rig.filePrinter.calls, 0)
      << "the older file of that name must not be printed in its place";
  EXPECT_FALSE(message.storedAsRead());
  ASSERT_TRUE(rig.completion->scanFailure());
  EXPECT_NE(rig.completion->scanFailure()->find("scan.tif"), std::string::npos);
  EXPECT_NE(rig.completion->scanFailure()->find("disk full"), std::string::npos);

  // The same attachment object is kept so that its error can be lifted. The second tick then
  // writes over the older file, which the check of the printed bytes proves.
  attachment->writeError.reset();
  rig.printFax(message);
  ASSERT_EQ(rig.filePrinter.jobs.size(), 1U);
  EXPECT_EQ(rig.filePrinter.jobs[0].bytes, "this fax");
  EXPECT_TRUE(message.storedAsRead());
}

TEST_F(FaxPrint, TransientRefusalIsRetriedAndEachAttachmentPrintedOnce) {
  rig.filePrinter.reason = "print: b.tif: no default print queue";
  rig.filePrinter.script = {Kind::Done, Kind::Transient, Kind::Transient};
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.attachments_->add("a.tif", "A");
  message.attachments_->add("b.tif", "B");
  message.attachments_->add("c.tif", "C");

  ::testing::internal::CaptureStderr();
  rig.printFax(message);
  EXPECT_EQ(titlesOf(rig.filePrinter), Texts{"a.tif"});
  EXPECT_EQ(rig.filePrinter.calls, 2)
      << "the attachment after the refused one waits for the next tick";
  EXPECT_FALSE(message.storedAsRead());
  EXPECT_EQ(rig.completion->scanFailure(), "print: b.tif: no default print queue");

  rig.printFax(message);
  EXPECT_EQ(rig.completion->scanFailure(), "print: b.tif: no default print queue");

  rig.printFax(message);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(titlesOf(rig.filePrinter), (Texts{"a.tif", "b.tif", "c.tif"}));
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_FALSE(rig.completion->scanFailure());

  // The same refusal at two ticks is logged once, not at every tick.
  EXPECT_EQ(occurrences(log, "no default print queue"), 1U) << log;
}

TEST_F(FaxPrint, AnAttachmentStillBeingPreparedStaysPendingAndIsPrintedOnceWhenReady) {
  // The first two calls answer that the document is still being prepared. The ticks therefore make
  // calls 1 and 2 for a.tif, then 3 for a.tif and 4 for b.pdf.
  rig.filePrinter.preparingCalls = 2;
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.attachments_->add("a.tif", "A");
  message.attachments_->add("b.pdf", "%PDF-B");

  ::testing::internal::CaptureStderr();
  rig.printFax(message);
  EXPECT_TRUE(rig.filePrinter.jobs.empty());
  EXPECT_EQ(rig.filePrinter.calls, 1)
      << "the attachment after one being prepared waits, so that it does not come out first";
  EXPECT_EQ(rig.completion->scanFailure(), "print: a.tif: preparing page 3 of 100");
  // The step is neither done nor failed for good, and no job is noted for it. This open state is
  // what lets a later tick, or a new run, ask again.
  EXPECT_FALSE(rig.completion->done(message, handling::attachmentStep(1)));
  EXPECT_FALSE(rig.completion->failedForGood(message, handling::attachmentStep(1)));
  EXPECT_TRUE(rig.completion->notedJobs(message, handling::attachmentStep(1)).empty());
  EXPECT_FALSE(message.storedAsRead());

  // A new run while it is prepared simply asks again.
  rig.restart();
  rig.printFax(message);
  EXPECT_TRUE(rig.filePrinter.jobs.empty());
  EXPECT_FALSE(message.storedAsRead());

  rig.printFax(message);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(titlesOf(rig.filePrinter), (Texts{"a.tif", "b.pdf"}));
  EXPECT_EQ(rig.filePrinter.jobs.front().bytes, "A") << "the same bytes are asked for each time";
  EXPECT_EQ(rig.filePrinter.calls, 4);
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_FALSE(rig.completion->scanFailure());
  // The reason is given to the completion place for each tick that waits, yet it must not reach
  // the log, unlike a refusal.
  EXPECT_EQ(log.find("preparing"), std::string::npos) << "preparing is no failure to log:\n" << log;
  EXPECT_TRUE(entriesOf(rig.folder()).empty()) << "each saved file is removed once handed over";
}

// A large attachment is not written again at every tick while its document
// is prepared: the file saved first is handed over until it goes out.
TEST_F(FaxPrint, AnAttachmentBeingPreparedIsSavedOnceUntilItGoesOut) {
  rig.filePrinter.preparingCalls = 2;
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  const std::shared_ptr<FakeAttachment> attachment = message.attachments_->add("a.tif", "A");

  for (int attempt = 1; attempt <= 2; ++attempt) {
    rig.printFax(message);
    EXPECT_TRUE(rig.filePrinter.jobs.empty());
    // The saved file stays between the ticks here, while a file whose document went out is removed
    // at once.
    EXPECT_EQ(entriesOf(rig.folder()), std::set<std::string>{"a.tif"}) << "attempt " << attempt;
  }
  rig.printFax(message);
  EXPECT_EQ(attachment->writtenTo.size(), 1U) << "saved once for three attempts";
  ASSERT_EQ(rig.filePrinter.jobs.size(), 1U);
  EXPECT_EQ(rig.filePrinter.jobs.front().bytes, "A");
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_TRUE(entriesOf(rig.folder()).empty()) << "the file goes once it went out";
}

TEST_F(FaxPrint, PermanentRefusalIsReportedOnceAndTriedAgainOnlyAfterARestart) {
  // Tick one refuses a.doc and stops, so b.tif is not asked for. Tick two passes over a.doc and
  // prints b.tif, the second call in all. After the restart a.doc gets its new attempt and goes
  // out last.
  rig.filePrinter.answer = Kind::Permanent;
  rig.filePrinter.reason = "print: a.doc: the queue cannot print this format";
  const auto fax = rig.fax();
  FakeMailItem& message = *fax;
  message.attachments_->add("a.doc", "A");
  message.attachments_->add("b.tif", "B");

  rig.printFax(message);
  EXPECT_EQ(rig.filePrinter.calls, 1);
  EXPECT_EQ(rig.completion->scanFailure(), "print: a.doc: the queue cannot print this format");

  // The next tick leaves the refused attachment alone but prints the others;
  // the fax stays unread for a person to see.
  rig.filePrinter.answer = Kind::Done;
  rig.printFax(message);
  EXPECT_EQ(titlesOf(rig.filePrinter), Texts{"b.tif"});
  EXPECT_EQ(rig.filePrinter.calls, 2);
  EXPECT_FALSE(rig.completion->scanFailure());
  // Nothing is left to try in this run, but one attachment never came out, so the fax may not
  // count as read.
  EXPECT_FALSE(message.storedAsRead());

  rig.restart();
  rig.printFax(message);
  EXPECT_EQ(titlesOf(rig.filePrinter), (Texts{"b.tif", "a.doc"}));
  EXPECT_TRUE(message.storedAsRead());
}

TEST_F(FaxPrint, AFaxWithoutAnAttachmentCollectionFailsItsPrintingAndTheStationGoesOn) {
  const auto broken = rig.fax("fax-broken");
  // A null collection differs from an empty one: an empty one makes a fax with nothing to print
  // that is marked read, a null one is a failure.
  broken->attachments_ = nullptr;
  const auto good = rig.fax("fax-good");
  good->attachments_->add("page.tif", "II*");

  rig.printFax(*broken);
  EXPECT_TRUE(rig.boxes.shown.empty()) << "no box may wait for a person at an unattended station";
  EXPECT_FALSE(broken->storedAsRead());
  EXPECT_EQ(rig.completion->scanFailure(), "Cant access the attachment collection of the fax");

  // The failure belongs to the one message, so the next fax is handled as usual in the same run.
  rig.printFax(*good);
  EXPECT_EQ(titlesOf(rig.filePrinter), Texts{"page.tif"});
  EXPECT_TRUE(good->storedAsRead());

  // Refused for good: not tried again in this run, tried once more after a restart.
  rig.printFax(*broken);
  // No reason means that the broken fax was passed over in this tick, not that it was handled; the
  // restart brings the reason back.
  EXPECT_FALSE(rig.completion->scanFailure());
  rig.restart();
  rig.printFax(*broken);
  EXPECT_EQ(rig.completion->scanFailure(), "Cant access the attachment collection of the fax");
}

// A run of the program that ends by _exit at a chosen moment of the handling,
// in a child process; the parent then handles the same fax in a new run over
// the same journal and temporary folder.
struct CrashCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> attachments;
  // Arms the moment of the crash in the child.
  std::function<void(HandlerRig&, FakeMailItem&, const fs::path& printedLog)> arm;
  // Read from the file the child wrote, while the titles after the restart come from the parent's
  // own fake printer.
  std::vector<std::string> printedBeforeTheCrash;
  std::vector<std::string> printedAfterTheRestart;
};

// Lets googletest name the case in its messages instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CrashCase& c) { return out << c.name; }

// The stream is closed at the end of each call, which puts the line in the file. This matters
// because _exit does not flush buffers that are still open.
void appendLine(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  out << text << '\n';
}

// A missing file gives an empty list, so a child that printed nothing needs no special case.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Crash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(Crash, RestartPrintsNothingAgainAndCompletesTheFax) {
  const CrashCase& c = GetParam();
  HandlerRig rig;
  rig.window.options(true, false, false);
  const auto fax = rig.fax("fax-crash");
  FakeMailItem& message = *fax;
  for (const std::string& name : c.attachments) message.attachments_->add(name, "bytes of " + name);
  const fs::path printedLog = rig.dir / "printed-by-the-child";

  // The child gets a copy of the rig and the message in memory but shares the files. Whatever it
  // prints or marks there stays unknown to the parent, except through the journal, the temporary
  // folder and the printed log.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Armed in the child only, so the parent's later run goes through undisturbed. Leaving by
    // _exit skips destructors, as a crash would, and so also keeps the child from clearing away
    // the folder that the parent still needs.
    c.arm(rig, message, printedLog);
    rig.printFax(message);
    ::_exit(3);  // the crash did not come
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 0 comes only from the armed exits; 3 means that the handling ran to its end without
  // reaching one.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child must end at the armed moment";
  EXPECT_EQ(linesOf(printedLog), c.printedBeforeTheCrash);

  // The parent opened its journal before the fork, so it must be built anew to take in what the
  // child recorded.
  rig.restart();
  rig.printFax(message);
  EXPECT_EQ(titlesOf(rig.filePrinter), c.printedAfterTheRestart);
  EXPECT_TRUE(message.storedAsRead());
  EXPECT_EQ(rig.window.shown().type, "Fax");
}

// Counts each accepted job in a file, since the child's memory is lost.
void recordAcceptedJobs(HandlerRig& rig, const fs::path& printedLog, int crashAtCall) {
  // The values are captured by copy because the hook outlives this function. The exit comes before
  // the line is written, so with 2 the first title is in the file and the second is not.
  rig.filePrinter.beforeEach = [printedLog, crashAtCall](int call, const std::string& title) {
    if (call == crashAtCall) ::_exit(0);
    appendLine(printedLog, title);
  };
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Moments, Crash,
    ::testing::Values(
        CrashCase{"BeforeTheReadFlag",
                  {"only.tif"},
                  [](HandlerRig& rig, FakeMailItem& message, const fs::path& log) {
                    // Calls are counted from 1, so 0 never matches and the job is recorded. The
                    // exit comes later, from the hook on the read flag, when the printing is done
                    // but the message is still unread.
                    recordAcceptedJobs(rig, log, 0);
                    message.onSetUnread = [](bool) { ::_exit(0); };
                  },
                  {"only.tif"},
                  {}},
        CrashCase{"BetweenTwoAttachments",
                  {"one.tif", "two.tif"},
                  [](HandlerRig& rig, FakeMailItem&, const fs::path& log) { recordAcceptedJobs(rig, log, 2); },
                  {"one.tif"},
                  {"two.tif"}}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

}  // namespace
}  // namespace trevasse::testing
