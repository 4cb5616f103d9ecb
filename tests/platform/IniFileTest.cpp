/*
 * Checks how IniFile reads and writes values in a named file below a folder. Reading is driven by
 * a table of small files, each with one lookup and its result. The write tests compare the whole
 * file byte for byte, so a change to a line that was not asked for fails them, and several then
 * read the value back through the same object. Each test works in temporary folders of its own;
 * only the test of a failing write changes something process-wide, the file size limit and a
 * signal handler, and puts both back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "platform/IniFile.h"
#include "support/Replacements.h"
#include "support/TempDir.h"

namespace trevasse::platform {
namespace {

using testing::readFile;
using testing::Replacements;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kFile = "Trevasse.ini";

// One file content and one lookup in it. An expected value of "Not Found" means that the default
// came back, which keeps a missing key apart from a key with an empty value, where "" is expected.
struct ReadCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* section;
  const char* key;
  const char* expected;
};
// Shown by name in test output.
inline std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class IniFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniFileRead, GivesTheValueOrTheDefault) {
  const ReadCase& c = GetParam();
  TempDir dir;
  if (c.content != nullptr) writeFile(dir / kFile, c.content);
  IniFile profile(dir.path());
  // 255 is the buffer size, far above the length of these values, so nothing is cut here.
  EXPECT_EQ(profile.readValue(c.section, c.key, "Not Found", 255, kFile), c.expected);
}

// The name of each case becomes part of a GoogleTest test name, so it must be unique and made of
// letters and digits, without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniFileRead,
    ::testing::Values(
        ReadCase{"NoFile", nullptr, "Settings", "Print", "Not Found"},
        ReadCase{"NoSection", "[Scan]\nMethod=EMAIL\n", "Settings", "Print", "Not Found"},
        ReadCase{"NoKey", "[Settings]\nAllMail=True\n", "Settings", "Print", "Not Found"},
        ReadCase{"EmptyValue", "[Settings]\nName=\n", "Settings", "Name", ""},
        ReadCase{"BlanksOnlyValue", "[Settings]\nName=   \n", "Settings", "Name", ""},
        ReadCase{"SectionCase", "[SETTINGS]\nPrint=True\n", "settings", "Print", "True"},
        ReadCase{"KeyCase", "[Settings]\nPRINT=True\n", "Settings", "print", "True"},
        ReadCase{"BlanksAroundValue", "[Settings]\n  Print \t=  True  \n", "Settings", "Print",
                 "True"},
        ReadCase{"InnerBlanksStay", "[Settings]\nName= Ann ,  Bob \n", "Settings", "Name",
                 "Ann ,  Bob"},
        ReadCase{"IntervalWithLeadingBlank", "[Settings]\nInterval= 4000\n", "Settings", "Interval",
                 "4000"},
        ReadCase{"FirstEqualsSplits", "[Scan]\nParam=a=b\n", "Scan", "Param", "a=b"},
        ReadCase{"SemicolonInValueIsValue", "[Scan]\nParam=FAX ; gateway\n", "Scan", "Param",
                 "FAX ; gateway"},
        ReadCase{"CommentLineIsNoKey", "[Scan]\n;Param=old\nParam=new\n", "Scan", "Param", "new"},
        ReadCase{"KeyInOtherSectionIgnored", "[Scan]\nPrint=True\n[Settings]\n", "Settings",
                 "Print", "Not Found"},
        ReadCase{"KeyBeforeAnySectionIgnored", "Print=True\n[Settings]\n", "Settings", "Print",
                 "Not Found"},
        ReadCase{"CrLfFile", "[Settings]\r\nPrint=True\r\n", "Settings", "Print", "True"},
        ReadCase{"LastLineWithoutBreak", "[Settings]\nPrint=False", "Settings", "Print", "False"},
        ReadCase{"FirstOfDuplicateKeys", "[Settings]\nPrint=True\nPrint=False\n", "Settings",
                 "Print", "True"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Editors that save UTF-8 may start the file with a byte-order mark; the
// first section behind it is found, and a write keeps the mark where it was.
TEST(IniFile, AByteOrderMarkBeforeTheFirstSectionIsNoPartOfIt) {
  TempDir dir;
  writeFile(dir / kFile, "\xEF\xBB\xBF[Scan]\nMethod=EMAIL\n[Settings]\nPrint=True\n");
  IniFile ini(dir.path());
  EXPECT_EQ(ini.readValue("Scan", "Method", "Not Found", 255, kFile), "EMAIL");
  ASSERT_TRUE(ini.writeValue("Settings", "Print", "False", kFile));
  EXPECT_EQ(readFile(dir / kFile), "\xEF\xBB\xBF[Scan]\nMethod=EMAIL\n[Settings]\nPrint=False\n");

  // The file is replaced behind the object's back and the same object reads it again, so a read
  // must reflect what is on disk now. Asking for section "" must not reach the keys above the
  // first section header.
  writeFile(dir / kFile, "\xEF\xBB\xBFMethod=EMAIL\n");
  EXPECT_EQ(ini.readValue("", "Method", "Not Found", 255, kFile), "Not Found")
      << "a key before any section belongs to none";
}

TEST(IniFile, BufferSizeCutsLongValuesByCharacters) {
  TempDir dir;
  // 300 two-byte characters: the cut must fall between characters.
  std::string umlauts;
  // Each character takes two bytes. A cut that counted bytes would stop after 254 bytes, which is
  // 127 characters, instead of the 508 bytes expected below.
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
  writeFile(dir / kFile, "[Settings]\nName=" + std::string(300, 'x') + "\nPrint=" + umlauts + "\n");

  IniFile profile(dir.path());
  // The result holds one character less than the size given: 254 for 255, and 3 for the size 4
  // used on the default text below.
  EXPECT_EQ(profile.readValue("Settings", "Name", "Not Found", 255, kFile), std::string(254, 'x'));
  const std::string cut = profile.readValue("Settings", "Print", "Not Found", 255, kFile);
  EXPECT_EQ(cut.size(), 254U * 2);
  EXPECT_EQ(cut, umlauts.substr(0, 254 * 2));
  // The default text is cut the same way.
  EXPECT_EQ(profile.readValue("Settings", "None", "Not Found", 4, kFile), "Not");
}

TEST(IniFile, WriteCreatesFolderFileSectionAndKey) {
  TempDir dir;
  // Neither folder level exists yet, so the first write has to create both. The second write finds
  // the section and adds its key below the first one.
  IniFile profile(dir / "config" / "trevasse");
  ASSERT_TRUE(profile.writeValue("Settings", "Print", "True", kFile));
  ASSERT_TRUE(profile.writeValue("Settings", "Name", "", kFile));
  EXPECT_EQ(readFile(dir / "config" / "trevasse" / kFile), "[Settings]\nPrint=True\nName=\n");
  // An empty value is stored as "Name=" and counts as present, so the default is not used.
  EXPECT_EQ(profile.readValue("Settings", "Name", "Not Found", 255, kFile), "");
}

TEST(IniFile, WriteKeepsEveryOtherLineByteForByte) {
  TempDir dir;
  const std::string before =
      "; Trevasse settings, edited by hand\r\n"
      "[Scan]\r\n"
      "Method = EMAIL   \r\n"
      "Param=FAX\r\n"
      "\r\n"
      "[settings]\r\n"
      "# a note\r\n"
      "Print=False\r\n"
      "Custom=keep me ; really\r\n"
      "\r\n"
      "[Other]\r\n"
      "Print=untouched";
  writeFile(dir / kFile, before);
  IniFile profile(dir.path());

  // Section and key are matched without regard to case, and the file's own spelling stays:
  // "Print=False" becomes "Print=True", not "PRINT=True".
  ASSERT_TRUE(profile.writeValue("Settings", "PRINT", "True", kFile));
  // A new key goes after the last line with text in its section, ahead of the blank line that
  // separates it from [Other]. The leading blank is kept in the file and dropped only on reading.
  ASSERT_TRUE(profile.writeValue("Settings", "Interval", " 4000", kFile));
  // The last line has no break, so it must get one before the new section; otherwise the header
  // would be glued to "Print=untouched". The added breaks are CR LF like the rest of the file.
  ASSERT_TRUE(profile.writeValue("New", "Key", "v", kFile));

  const std::string after =
      "; Trevasse settings, edited by hand\r\n"
      "[Scan]\r\n"
      "Method = EMAIL   \r\n"
      "Param=FAX\r\n"
      "\r\n"
      "[settings]\r\n"
      "# a note\r\n"
      "Print=True\r\n"
      "Custom=keep me ; really\r\n"
      "Interval= 4000\r\n"
      "\r\n"
      "[Other]\r\n"
      "Print=untouched\r\n"
      "[New]\r\n"
      "Key=v\r\n";
  EXPECT_EQ(readFile(dir / kFile), after);
  EXPECT_EQ(profile.readValue("Settings", "Interval", "Not Found", 255, kFile), "4000");
}

// A file last saved by an editor that ends lines in CR alone, or ends with
// a stray CR, keeps each of those bytes through a write, also on the line
// whose value the write replaces.
TEST(IniFile, CarriageReturnsWithoutALineFeedAreKept) {
  struct Case {
    const char* name;
    std::string before;
    const char* key;
    std::string after;
  };
  // A lone CR belongs to its line and is not a line break. When a line is added after
  // "Name=Ann\r", a line feed is put behind that CR, and the new line ends in a line feed alone.
  // In "Print=False\r\r\n" only "False" is replaced, so both carriage returns stay.
  const Case cases[] = {
      {"CrAtTheEndOfTheChangedLine", "[Settings]\nPrint=False\r", "Print",
       "[Settings]\nPrint=True\r"},
      {"CrAtTheEndOfAnotherLine", "[Settings]\nName=Ann\r", "Print",
       "[Settings]\nName=Ann\r\nPrint=True\n"},
      {"CrAtTheEndOfAnotherSection", "[Scan]\nMethod=EMAIL\r", "Print",
       "[Scan]\nMethod=EMAIL\r\n[Settings]\nPrint=True\n"},
      {"CrBeforeCrLf", "[Settings]\r\nPrint=False\r\r\nName=\r\n", "Print",
       "[Settings]\r\nPrint=True\r\r\nName=\r\n"},
      {"CrInsideALine", "[Settings]\nName=Ann\rBob\nPrint=False\n", "Print",
       "[Settings]\nName=Ann\rBob\nPrint=True\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / kFile, c.before);
    IniFile ini(dir.path());
    ASSERT_TRUE(ini.writeValue("Settings", c.key, "True", kFile));
    EXPECT_EQ(readFile(dir / kFile), c.after);
    EXPECT_EQ(ini.readValue("Settings", c.key, "Not Found", 255, kFile), "True")
        << "a carriage return before the line's end is no part of the value";
  }
}

// Several values written together leave the bytes that the same values
// written one by one leave, whatever the file held, in a single rewrite.
TEST(IniFile, ValuesWrittenTogetherGiveTheBytesOfWritingThemOneByOne) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file at all
  };
  const Case cases[] = {
      {"NoFile", nullptr},
      {"EmptyFile", ""},
      {"OtherSectionWithoutALastLineBreak", "[Scan]\nMethod=EMAIL"},
      {"SectionWithoutALastLineBreak", "[Scan]\nMethod=EMAIL\n[Settings]\nProfile=Office"},
      {"CrLfWithSomeKeysInOtherCase",
       "[Scan]\r\nMethod=EMAIL\r\n[SETTINGS]\r\nprint=True\r\n; note\r\n\r\n[Other]\r\nName=x\r\n"},
      {"KeysAlreadyThereAndMore",
       "[Settings]\nName=Ann\nInterval= "
       "2500\nPrint=False\nForward=True\nAllMail=True\nPrint=dup\n"},
      {"CrOnlyAtTheEnd", "[Settings]\nName=Ann\r"},
  };
  // The entries include the awkward ones: "print" names the same key as "Print", so the later
  // "False" has to win over "True"; one value holds a line break, one starts with a blank and one
  // is empty.
  const IniFile::Entry entries[] = {{"Print", "True"},    {"AllMail", "False"},
                                    {"Name", "Ann\nBob"}, {"Interval", " 4000"},
                                    {"print", "False"},   {"Forward", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir oneByOne;
    TempDir together;
    if (c.before != nullptr) {
      writeFile(oneByOne / kFile, c.before);
      writeFile(together / kFile, c.before);
    }
    // Writing one by one gives the reference bytes, so this test needs no expected text of its own
    // and relies on the other tests for what writeValue does.
    IniFile single(oneByOne.path());
    for (const IniFile::Entry& entry : entries) {
      ASSERT_TRUE(single.writeValue("Settings", entry.key, entry.value, kFile));
    }

    // Set up after the starting file is in place and just before the batch, so that the count is
    // about the batch: six entries, one replacement of the file.
    Replacements rewrites(together / kFile);
    IniFile batch(together.path());
    ASSERT_TRUE(batch.writeValues("Settings", entries, kFile));
    EXPECT_EQ(readFile(together / kFile), readFile(oneByOne / kFile));
    EXPECT_EQ(rewrites.count(), 1);
  }
}

TEST(IniFile, LineBreaksInKeyOrValueCannotAddLines) {
  TempDir dir;
  writeFile(dir / kFile, "[Scan]\nMethod=EMAIL\n");
  IniFile profile(dir.path());
  // Each CR and each LF turns into one blank, so "\r\n" leaves two blanks before "Method=BOGUS".
  // The same holds for a key: "Print\nMethod" becomes "Print Method".
  ASSERT_TRUE(profile.writeValue("Settings", "Name", "Ann\n[Scan]\r\nMethod=BOGUS", kFile));
  ASSERT_TRUE(profile.writeValue("Settings", "Print\nMethod", "x", kFile));
  EXPECT_EQ(profile.readValue("Scan", "Method", "Not Found", 255, kFile), "EMAIL");
  EXPECT_EQ(profile.readValue("Settings", "Name", "Not Found", 255, kFile),
            "Ann [Scan]  Method=BOGUS");
  EXPECT_EQ(readFile(dir / kFile),
            "[Scan]\nMethod=EMAIL\n[Settings]\nName=Ann [Scan]  Method=BOGUS\nPrint Method=x\n");
}

TEST(IniFile, WriteFailingHalfWayLeavesTheOldFileIntact) {
  TempDir dir;
  const std::string before = "[Scan]\nMethod=EMAIL\nParam=FAX\n[Settings]\nName=Ann, Bob\n";
  writeFile(dir / kFile, before);
  IniFile profile(dir.path());

  // A real short write: the file size limit makes write(2) fail with EFBIG
  // part of the way through, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns an error that
  // IniFile can report.
  auto* previousHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The old file is 55 bytes and fits under 64, while the new one needs over 4096, so the write
  // starts and then breaks off. Only the soft limit is lowered, since a process without privileges
  // could not raise the hard one again.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here and checked after the limit is back, because the limit would
  // also apply to files the test program itself writes, such as a redirected output.
  const bool written = profile.writeValue("Settings", "Name", std::string(4096, 'z'), kFile);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(readFile(dir / kFile), before);
  // No temporary file is left behind.
  int files = 0;
  // A leftover temporary file beside the ini file would make the count 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 1);
}

TEST(IniFile, WriteIntoAFolderThatCannotExistFails) {
  TempDir dir;
  writeFile(dir / "blocked", "an ordinary file where the folder should be");
  // The folder path names an ordinary file, so no folder can be made there. The write reports
  // false, and a read gives the default as it does for a file that is absent.
  IniFile profile(dir / "blocked");
  EXPECT_FALSE(profile.writeValue("Settings", "Print", "True", kFile));
  EXPECT_EQ(profile.readValue("Settings", "Print", "Not Found", 255, kFile), "Not Found");
}

}  // namespace
}  // namespace trevasse::platform
