#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "journal/Journal.h"
#include "support/Replacements.h"
#include "support/TempDir.h"

namespace trevasse::journal {
namespace {

using testing::readFile;
using testing::Replacements;
using testing::TempDir;
using testing::writeFile;

std::size_t linesIn(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

class JournalTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file() const { return dir / "data" / "journal"; }
};

TEST_F(JournalTest, WhatIsPendingSurvivesARestartAndWhatIsCompleteDoesNot) {
  {
    Journal journal(file());
    ASSERT_TRUE(journal.compact().ok());
    EXPECT_TRUE(journal.recordDone("fax-1", "attachment 1").ok());
    // A record left to go to disk with the next one is still there for a
    // restart of the program.
    EXPECT_TRUE(
        journal.recordDone("fax-1", "attachment 2", Journal::Durability::WithNextOnDisk).ok());
    EXPECT_TRUE(journal.recordDone("mail-2", "print").ok());
    EXPECT_TRUE(journal.recordFailed("fax-1", "attachment 3", "print: c.doc: format refused").ok());
    EXPECT_TRUE(journal.failed("fax-1", "attachment 3"));
    EXPECT_TRUE(journal.forget("mail-2").ok());
    EXPECT_FALSE(journal.done("mail-2", "print"));
  }
  Journal restarted(file());
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_TRUE(restarted.done("fax-1", "attachment 1"));
  EXPECT_TRUE(restarted.done("fax-1", "attachment 2"));
  EXPECT_FALSE(restarted.done("fax-1", "attachment 3"));
  EXPECT_FALSE(restarted.failed("fax-1", "attachment 3"))
      << "a restart tries a failed step once more";
  EXPECT_FALSE(restarted.done("mail-2", "print"));
  EXPECT_EQ(linesIn(readFile(file())), 2U) << "compaction keeps only the pending steps:\n"
                                           << readFile(file());

  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600);
}

TEST_F(JournalTest, IdentitiesMayHoldAnything) {
  const std::string identity = "INBOX\t42\nUID 7 %41 end";
  {
    Journal journal(file());
    ASSERT_TRUE(journal.compact().ok());
    EXPECT_TRUE(journal.recordDone(identity, "forward").ok());
    EXPECT_TRUE(journal.recordDone("other", "forward").ok());
    EXPECT_TRUE(journal.forget("other").ok());
  }
  Journal restarted(file());
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_TRUE(restarted.done(identity, "forward"));
  EXPECT_FALSE(restarted.done("INBOX", "forward"));
  EXPECT_FALSE(restarted.done("other", "forward"));
}

TEST_F(JournalTest, ALineCutShortByACrashIsIgnored) {
  writeFile(file(),
            "done\tfax-1\tattachment 1\tend\n"
            "done\tfax-1\tattachment 12\tend\n"
            "done\tfax-2\tattachment 1\n"  // lost its end field
            "some line of a later version\n"
            "done\tfax-1\tattachment 1");  // lost its end field and newline
  Journal journal(file());
  ASSERT_TRUE(journal.compact().ok());
  EXPECT_TRUE(journal.done("fax-1", "attachment 1"));
  EXPECT_TRUE(journal.done("fax-1", "attachment 12"));
  EXPECT_FALSE(journal.done("fax-2", "attachment 1"));

  EXPECT_TRUE(journal.recordDone("fax-2", "attachment 1").ok());
  Journal restarted(file());
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_TRUE(restarted.done("fax-2", "attachment 1"));
}

// A file that holds only pending steps is compact already: log-on leaves it
// as it is. Any line to drop still makes a rewrite, so that it is gone
// before the next record is appended.
TEST_F(JournalTest, CompactionRewritesTheFileOnlyWhenThereIsALineToDrop) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file at all
    bool rewritten;
    const char* after;  // what the file holds after the compaction
  };
  const Case cases[] = {
      {"NoFile", nullptr, false, ""},
      {"EmptyFile", "", false, ""},
      {"PendingSteps", "done\tfax-1\tattachment 1\tend\ndone\tfax-1\tattachment 2\tend\n", false,
       "done\tfax-1\tattachment 1\tend\ndone\tfax-1\tattachment 2\tend\n"},
      {"PendingStepsInTheOrderTheyWereDone",
       "done\tmail-2\tprint\tend\ndone\tfax-1\tattachment 2\tend\ndone\tfax-1\tattachment "
       "12\tend\n",
       false,
       "done\tmail-2\tprint\tend\ndone\tfax-1\tattachment 2\tend\ndone\tfax-1\tattachment "
       "12\tend\n"},
      {"ACompletedMessage",
       "done\tfax-1\tprint\tend\ndone\tmail-2\tprint\tend\nforget\tmail-2\tend\n", true,
       "done\tfax-1\tprint\tend\n"},
      {"AFailure", "done\tfax-1\tprint\tend\nfailed\tfax-1\tcopy\twhy\tend\n", true,
       "done\tfax-1\tprint\tend\n"},
      {"AStepRecordedTwice", "done\tfax-1\tprint\tend\ndone\tfax-1\tprint\tend\n", true,
       "done\tfax-1\tprint\tend\n"},
      {"ALineWithoutItsEndField", "done\tfax-1\tprint\tend\ndone\tfax-1\tcopy\n", true,
       "done\tfax-1\tprint\tend\n"},
      {"ATornLastLine", "done\tfax-1\tprint\tend\ndone\tfax-1\tco", true,
       "done\tfax-1\tprint\tend\n"},
      {"ALineOfAnotherKind", "done\tfax-1\tprint\tend\nlater\tfax-1\tend\n", true,
       "done\tfax-1\tprint\tend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    if (c.before != nullptr) writeFile(file(), c.before);
    Replacements rewrites(file());

    Journal journal(file());
    ASSERT_TRUE(journal.compact().ok());
    EXPECT_EQ(rewrites.count(), c.rewritten ? 1 : 0);
    EXPECT_EQ(readFile(file()), c.after);
    EXPECT_TRUE(std::filesystem::exists(file()));

    // What comes next is appended to the file the compaction left.
    EXPECT_TRUE(journal.recordDone("fax-9", "print").ok());
    Journal restarted(file());
    ASSERT_TRUE(restarted.compact().ok());
    EXPECT_TRUE(restarted.done("fax-9", "print"));
  }
}

// A step this run knows of that never reached the file (its append failed)
// is written by the next compaction, though the file has nothing to drop.
TEST_F(JournalTest, AStepThatMissedTheFileIsWrittenByTheNextCompaction) {
  writeFile(dir / "data", "an ordinary file where the folder should be");
  Journal journal(file());
  EXPECT_TRUE(journal.compact().failed());
  EXPECT_TRUE(journal.recordDone("fax-1", "print").failed());

  std::filesystem::remove(dir / "data");
  ASSERT_TRUE(journal.compact().ok());
  EXPECT_EQ(readFile(file()), "done\tfax-1\tprint\tend\n");
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenSaysWhyAndStillRemembers) {
  writeFile(dir / "data", "an ordinary file where the folder should be");
  Journal journal(file());
  const base::Outcome compacted = journal.compact();
  EXPECT_EQ(compacted.kind(), base::Outcome::Kind::Transient);
  EXPECT_NE(compacted.reason().find("journal: "), std::string::npos) << compacted.reason();

  const base::Outcome recorded = journal.recordDone("fax-1", "attachment 1");
  EXPECT_EQ(recorded.kind(), base::Outcome::Kind::Transient);
  EXPECT_EQ(recorded.reason().rfind("journal: " + file().string() + ": ", 0), 0U)
      << recorded.reason();
  EXPECT_TRUE(journal.done("fax-1", "attachment 1")) << "this run must not repeat the step";
}

// What a step is about to have an outside party take must be noted first:
// while the journal refuses records, the station is told so before it makes
// a print job that it could not note, and told it may go on once a record
// goes to disk again.
TEST_F(JournalTest, AfterARefusedRecordItTakesRecordsOnlyOnceAProbeGoesToDisk) {
  // A folder where the journal's file should be: it cannot be opened.
  std::filesystem::create_directories(file());
  Journal journal(file());
  ASSERT_TRUE(journal.compact().failed());
  const base::Outcome refusing = journal.takesRecords();
  EXPECT_EQ(refusing.kind(), base::Outcome::Kind::Transient);
  EXPECT_EQ(refusing.reason().rfind("journal: " + file().string() + ": ", 0), 0U)
      << refusing.reason();
  EXPECT_TRUE(journal.takesRecords().failed()) << "asked again, it still refuses";

  std::filesystem::remove(file());
  EXPECT_TRUE(journal.takesRecords().ok());
  EXPECT_TRUE(journal.recordDone("fax-1", "attachment 1 job PDF 7").ok());
  Journal restarted(file());
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_EQ(readFile(file()), "done\tfax-1\tattachment 1 job PDF 7\tend\n")
      << "the probe is no record";
}

// A full disk refuses a record that needs a new block. The probe is as long
// as a record, so a disk with room for it has room for the record after it.
TEST_F(JournalTest, OnAFullDiskItRefusesUntilThereIsRoomAgain) {
  const std::filesystem::path disk = dir / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  Journal journal(disk / "journal");
  ASSERT_TRUE(journal.compact().ok());
  ASSERT_TRUE(journal.recordDone("fax-1", "attachment 1").ok());
  {
    // Everything else the disk has room for.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  base::Outcome recorded = base::Outcome::done();
  for (int i = 0; i < 1000 && recorded.ok(); ++i) {
    recorded = journal.recordDone("fax-2", "attachment " + std::to_string(i));
  }
  ASSERT_TRUE(recorded.failed()) << "the disk never filled";
  EXPECT_NE(recorded.reason().find("No space left on device"), std::string::npos)
      << recorded.reason();
  EXPECT_TRUE(journal.takesRecords().failed());

  std::filesystem::remove(disk / "filler");
  EXPECT_TRUE(journal.takesRecords().ok());
  EXPECT_TRUE(journal.recordDone("fax-3", "attachment 1").ok());
  Journal restarted(disk / "journal");
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_TRUE(restarted.done("fax-1", "attachment 1"));
  EXPECT_TRUE(restarted.done("fax-3", "attachment 1"));
}

// A server may number its messages anew (a new UIDVALIDITY) between a print
// and the read flag. What a message is (the digest of its bytes) is kept with
// its steps, so that it is known again under its new identity, across
// restarts too, and forgotten with the rest once it is complete.
TEST_F(JournalTest, AMessageIsKnownByWhatItIsAndItsStepsFollowItToANewIdentity) {
  const std::string before = "INBOX;UIDVALIDITY=42/;UID=1";
  const std::string after = "INBOX;UIDVALIDITY=43/;UID=101";
  {
    Journal journal(file());
    ASSERT_TRUE(journal.compact().ok());
    ASSERT_TRUE(journal.recordContent(before, "digest-a").ok());
    ASSERT_TRUE(journal.recordDone(before, "attachment 1 job PDF 7").ok());
    ASSERT_TRUE(journal.recordContent("mail-2", "digest-b").ok());
    EXPECT_TRUE(journal.recordFailed(before, "forward", "forward: Ann: refused").ok());
  }
  Journal journal(file());
  ASSERT_TRUE(journal.compact().ok());
  EXPECT_EQ(journal.pendingWithContent("digest-a", after), before);
  EXPECT_EQ(journal.pendingWithContent("digest-a", before), std::nullopt) << "not itself";
  EXPECT_EQ(journal.pendingWithContent("digest-b", after), std::nullopt)
      << "a message with no step recorded is not kept";

  ASSERT_TRUE(journal.recordMoved(before, after).ok());
  EXPECT_TRUE(journal.done(after, "attachment 1 job PDF 7"));
  EXPECT_FALSE(journal.done(before, "attachment 1 job PDF 7"));
  EXPECT_TRUE(journal.knowsContent(after));
  Journal restarted(file());
  ASSERT_TRUE(restarted.compact().ok());
  EXPECT_TRUE(restarted.done(after, "attachment 1 job PDF 7"));
  EXPECT_TRUE(restarted.steps(before).empty());
  EXPECT_EQ(restarted.pendingWithContent("digest-a", "elsewhere"), after);
  EXPECT_EQ(readFile(file()), "content\t" + after + "\tdigest-a\tend\ndone\t" + after +
                                  "\tattachment 1 job PDF 7\tend\n");

  ASSERT_TRUE(restarted.forget(after).ok());
  Journal completed(file());
  ASSERT_TRUE(completed.compact().ok());
  EXPECT_EQ(completed.pendingWithContent("digest-a", "elsewhere"), std::nullopt);
  EXPECT_EQ(readFile(file()), "");
}

}  // namespace
}  // namespace trevasse::journal
