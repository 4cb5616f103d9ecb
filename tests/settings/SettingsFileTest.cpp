/*
 * Checks how stored settings travel between an INI file and the program. A test puts a whole file
 * text into a temporary directory, calls the settings object and compares the value read or the
 * complete text left behind, so changes to neighbouring sections show up too. Saving at exit needs
 * two calls in order: loaded() while the file is as the window read it, then writeChanged() with
 * the values at exit. Lists of target names are checked in three forms, as separate names, as
 * stored text and as the text shown in a caption, and have to survive the way from one to the
 * next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "settings/SettingsFile.h"
#include "support/TempDir.h"

namespace trevasse::settings {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The members build on one another in the order they are declared: the INI engine is given the
// directory's path and the settings object is given the engine. Keep that order, since C++
// constructs them from top to bottom and destroys them in reverse. The fixture writes no file, so
// a test begins without one.
class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::IniFile profile{dir.path()};
  SettingsFile settings{profile};
  std::filesystem::path file() const { return dir / "Trevasse.ini"; }
};

using Read = std::function<std::optional<std::string>()>;

// The readers hold a reference to `settings`, not a copy, so they may be called only while that
// object lives. A new read belongs in this list, or the test without a file does not cover it.
std::vector<Read> everyRead(const SettingsFile& settings) {
  return {[&] { return settings.scanParam(); },    [&] { return settings.scanMethod(); },
          [&] { return settings.forwardNames(); }, [&] { return settings.print(); },
          [&] { return settings.interval(); },     [&] { return settings.profile(); },
          [&] { return settings.forward(); },      [&] { return settings.allMail(); },
          [&] { return settings.mailPages(); }};
}

TEST_F(SettingsFileTest, NoFileReadsNothingEverywhere) {
  for (const Read& read : everyRead(settings)) EXPECT_EQ(read(), std::nullopt);
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFileTest, AMissingSectionOrKeyReadsNothingAndAnEmptyValueReadsEmpty) {
  // Method stands here only under [Other], so a lookup that ignored sections would wrongly find
  // EMAIL. Profile is present with nothing after the equals sign, which has to stay distinct from
  // an absent key: an empty string, not nullopt.
  writeFile(file(), "[Other]\nMethod=EMAIL\n[Settings]\nProfile=\n");
  EXPECT_EQ(settings.scanMethod(), std::nullopt) << "a key of another section";
  EXPECT_EQ(settings.print(), std::nullopt) << "a key the section does not have";
  EXPECT_EQ(settings.profile(), "");
}

// The INI engine's own word for "missing" is kept as that: a stored value
// that reads the same has always counted as missing.
TEST_F(SettingsFileTest, AStoredNotFoundReadsAsMissing) {
  writeFile(file(), "[Scan]\nMethod=Not Found\n[Settings]\nProfile=not found\n");
  EXPECT_EQ(settings.scanMethod(), std::nullopt);
  EXPECT_EQ(settings.profile(), "not found") << "another letter case is a value";
}

TEST_F(SettingsFileTest, EachReadTakesItsOwnSectionAndKey) {
  // The lower-case [scan] and method and the upper-case PARAM show that section and key names
  // match in any letter case, while values keep theirs. The blank before 2500 is dropped by the
  // read.
  writeFile(file(),
            "[scan]\nmethod=documenttype\nPARAM=IPM.Note.Fax\n"
            "[Settings]\nName=Ann, Bob\nPrint=TRUE\nInterval= "
            "2500\nProfile=\nForward=false\nAllMail=yes\n");
  EXPECT_EQ(settings.scanMethod(), "documenttype");
  EXPECT_EQ(settings.scanParam(), "IPM.Note.Fax");
  EXPECT_EQ(settings.forwardNames(), "Ann, Bob");
  EXPECT_EQ(settings.print(), "TRUE");
  EXPECT_EQ(settings.interval(), "2500");
  EXPECT_EQ(settings.profile(), "");
  EXPECT_EQ(settings.forward(), "false");
  EXPECT_EQ(settings.allMail(), "yes");
}

TEST_F(SettingsFileTest, ALongValueReadsBackAsItsFirst254Characters) {
  // 300 characters are stored and 254 come back: a longer value is cut without any error and still
  // counts as present.
  writeFile(file(), "[Settings]\nName=" + std::string(300, 'n') + "\n");
  EXPECT_EQ(settings.forwardNames(), std::string(254, 'n'));
}

TEST_F(SettingsFileTest, WritesGoToTheSettingsSection) {
  // The file starts without [Settings], so the first write has to add the section after the
  // existing text, and later keys follow in the order they are written. The interval goes in with
  // its leading blank, giving "Interval= 4000", and reads back as "4000".
  writeFile(file(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  settings.writePrint("True");
  settings.writeAllMail("False");
  settings.writeForward("False");
  settings.writeInterval(" 4000");
  settings.writeForwardCaption("Forward to Ann, Bob");
  EXPECT_EQ(
      readFile(file()),
      "[Scan]\nMethod=EMAIL\nParam=FAX\n"
      "[Settings]\nPrint=True\nAllMail=False\nForward=False\nInterval= 4000\nName=Ann, Bob\n");
  EXPECT_EQ(settings.interval(), "4000");
}

// [Printout] is the person's to write: the program reads it and leaves it
// as it stands when it writes its own keys.
TEST_F(SettingsFileTest, AWriteThatCannotReachTheFileIsTold) {
  // A write that succeeds comes first, to show that allWritten() is true until something fails.
  settings.writePrint("True");
  EXPECT_TRUE(settings.allWritten());
  // A folder where the file should be: no rename can replace it.
  std::filesystem::remove(file());
  // The regular file has to be removed first, as a directory cannot be created over it. The inner
  // folder keeps the obstacle from being empty.
  std::filesystem::create_directories(file() / "in-the-way");
  settings.writePrint("False");
  settings.writeInterval(" 4000");
  // The failed writes do not throw; this answer is how a caller learns of them.
  EXPECT_FALSE(settings.allWritten());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

// At exit only what the window changed since the load goes back; an edit
// made to the file meanwhile stays unless the window changed that key too,
// and each key the file changed meanwhile is told.
TEST_F(SettingsFileTest, OnlyTheWindowsChangesAreWrittenAndEditsMadeMeanwhileAreKept) {
  // One run of the program: the file at load, the file at exit, the window's Print value at exit,
  // and the text and notes expected from the save.
  struct Case {
    const char* name;
    std::string atLoad;
    std::string edited;  // the file at exit
    const char* printAtExit;
    std::string after;
    std::vector<std::string> notes;  // after "…/Trevasse.ini: "
  };
  // At the load the window took Print as False (or True for "Print=True")
  // and kept the design interval.
  const Case cases[] = {
      {"nothing changed",
       "[Settings]\nPrint=Ture\n",
       "[Settings]\nPrint=Ture\n",
       "False",
       "[Settings]\nPrint=Ture\n",
       {}},
      {"the window's change replaces a typo in its place",
       "[Settings]\nPrint=Ture\n;x\n",
       "[Settings]\nPrint=Ture\n;x\n",
       "True",
       "[Settings]\nPrint=True\n;x\n",
       {}},
      {"edits alone are kept",
       "[Settings]\nPrint=Ture\n",
       "[Settings]\nPrint=False\nInterval=8000\n",
       "False",
       "[Settings]\nPrint=False\nInterval=8000\n",
       {"kept Print=False, edited in the file while the station ran",
        "kept Interval=8000, edited in the file while the station ran"}},
      {"a key removed meanwhile stays out",
       "[Settings]\nPrint=True\n",
       "[Settings]\n",
       "True",
       "[Settings]\n",
       {"left Print out, removed from the file while the station ran"}},
      {"the window's change wins over an edit",
       "[Settings]\nPrint=False\n",
       "[Settings]\nPrint=yes\n",
       "True",
       "[Settings]\nPrint=True\n",
       {"Print=True from the window replaces Print=yes, edited in the file while the station "
        "ran"}},
      {"the same change in both",
       "[Settings]\nPrint=False\n",
       "[Settings]\nPrint=True\n",
       "True",
       "[Settings]\nPrint=True\n",
       {}},
      {"the window's change over a removal",
       "[Settings]\nPrint=False\n",
       "[Settings]\n",
       "True",
       "[Settings]\nPrint=True\n",
       {"Print=True from the window replaces the removal of Print made in the file while the "
        "station ran"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file(), c.atLoad);
    // The value the window took can differ from the stored text: "Print=Ture" is taken as False. A
    // window that still says False at exit has therefore changed nothing, and the typo stays in
    // the file.
    const std::string tookPrint =
        c.atLoad.find("Print=True") != std::string::npos ? "True" : "False";
    // This has to come after the load text is written and before the edit, because it fixes what
    // later counts as a change on either side. The interval is " 4000" here and at exit, so the
    // window never changes it and an Interval=8000 edited in is kept.
    const SettingsFile::Loaded loaded =
        settings.loaded(SettingsFile::Changes().print(tookPrint).interval(" 4000"));
    writeFile(file(), c.edited);
    std::vector<std::string> notes;
    for (const std::string& note : settings.writeChanged(
             loaded, SettingsFile::Changes().print(c.printAtExit).interval(" 4000"))) {
      const std::string prefix = file().string() + ": ";
      // A fatal check, so that the prefix is not cut from a note that lacks it.
      ASSERT_TRUE(note.starts_with(prefix)) << note;
      notes.push_back(note.substr(prefix.size()));
    }
    EXPECT_EQ(readFile(file()), c.after);
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(settings.allWritten());
  }
}

TEST_F(SettingsFileTest, MailPagesIsReadFromPrintoutAndNeverWritten) {
  const std::string ini = "[Scan]\nMethod=EMAIL\nParam=FAX\n[printout]\nmailpages= 3\n";
  writeFile(file(), ini);
  EXPECT_EQ(settings.mailPages(), "3");
  settings.writePrint("True");
  settings.writeInterval(" 4000");
  // The original text must come back byte for byte, lower-case [printout] and the blank before 3
  // included, with the new section after it.
  EXPECT_EQ(readFile(file()), ini + "[Settings]\nPrint=True\nInterval= 4000\n");
  EXPECT_EQ(settings.mailPages(), "3");
}

TEST_F(SettingsFileTest, DailyPagesIsACountOfPagesFromPrintoutElseTwoThousand) {
  const std::pair<const char*, int> cases[] = {
      {"", 2000},
      {"DailyPages=150\n", 150},
      {"dailypages= 0 \n", 0},
      {"DailyPages=many\n", 2000},
      {"DailyPages=-5\n", 2000},
  };
  // Zero is a valid count and stays 0; an absent key, a word or a negative number gives 2000.
  for (const auto& [line, pages] : cases) {
    writeFile(file(), std::string("[Scan]\nMethod=EMAIL\nParam=FAX\n[Printout]\n") + line);
    // The name before :: is looked up only among namespaces, types and templates, so the fixture's
    // member `settings` does not hide the namespace.
    EXPECT_EQ(settings::printoutLimits(settings).dailyPages, pages) << line;
  }
}

TEST(StoredMailPages, IsAWholeNumberOfSheetsElseTheDefault) {
  struct Case {
    std::optional<std::string> stored{};
    int sheets{};
  };
  // Blanks around a number are allowed and zero is kept. Absent, empty, negative, fractional or
  // non-numeric text gives 10, but a number too large is capped at 100000 instead of falling back
  // to the default.
  const Case cases[] = {
      {.stored = std::nullopt, .sheets = 10},
      {.stored = "3", .sheets = 3},
      {.stored = " 25 ", .sheets = 25},
      {.stored = "0", .sheets = 0},
      {.stored = "", .sheets = 10},
      {.stored = "-1", .sheets = 10},
      {.stored = "ten", .sheets = 10},
      {.stored = "2.5", .sheets = 10},
      {.stored = "99999999999999999999", .sheets = 100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedMailPages(c.stored), c.sheets) << c.stored.value_or("(none)");
  }
}

TEST_F(SettingsFileTest, WriteNameKeepsTheCaptionFromItsTwelfthCharacter) {
  struct Case {
    std::string caption{};
    std::string stored{};
  };
  // "Forward to " is 11 characters long, so the names begin at the twelfth. "Forward to", with 10,
  // is shorter than that and must give an empty name without failing. The key is still written
  // then, as the read gives "" and not nullopt.
  for (const Case& c : std::vector<Case>{{"&Forwart to", ""},
                                         {"Forward to", ""},
                                         {"Forward to ", ""},
                                         {"Forward to Ann", "Ann"},
                                         {"Forward to Jürgen, Zoë", "Jürgen, Zoë"}}) {
    settings.writeForwardCaption(c.caption);
    EXPECT_EQ(settings.forwardNames(), c.stored) << c.caption;
  }
}

struct SplitCase {
  // Also becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name{};
  const char* stored{};
  std::vector<std::string> names{};
};
// Shown by name in test output.
inline std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SplitTargetsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTargetsTest, GivesTheNamesInTheirOrder) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(splitTargets(c.stored), c.names);
}

// A separator is a comma plus whatever single character follows it: "Alice,Bob" loses its B, and
// of two blanks after a comma one remains. A comma at the end still opens a last, empty piece.
// Quotes count only at the start of a piece and when closed; inside them a doubled quote stands
// for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTargetsTest,
    ::testing::Values(
        SplitCase{.name = "CommaBlank", .stored = "Alice, Bob", .names = {"Alice", "Bob"}},
        SplitCase{
            .name = "CommaOnlyDropsNextCharacter", .stored = "Alice,Bob", .names = {"Alice", "ob"}},
        SplitCase{.name = "Single", .stored = "Alice", .names = {"Alice"}},
        SplitCase{.name = "TrailingCommaBlank", .stored = "Alice, ", .names = {"Alice", ""}},
        SplitCase{.name = "TrailingComma", .stored = "Alice,", .names = {"Alice", ""}},
        SplitCase{.name = "EmptyPieces", .stored = "A, , B", .names = {"A", "", "B"}},
        SplitCase{.name = "BlanksNotTrimmed", .stored = " Ann ,  Bob", .names = {" Ann ", " Bob"}},
        SplitCase{.name = "Three", .stored = "Ann, Bob, Cy", .names = {"Ann", "Bob", "Cy"}},
        SplitCase{.name = "QuotedNameKeepsItsComma",
                  .stored = "\"M\u00fcller, Hans\", Bob",
                  .names = {"M\u00fcller, Hans", "Bob"}},
        SplitCase{.name = "DoubledQuoteIsOne",
                  .stored = "Ann, \"Bob \"\"Bobby\"\" Smith\"",
                  .names = {"Ann", "Bob \"Bobby\" Smith"}},
        SplitCase{.name = "UnclosedQuoteReadsAsBefore",
                  .stored = "\"Ann, Bob",
                  .names = {"\"Ann", "Bob"}},
        SplitCase{.name = "QuoteInsideAPieceIsText",
                  .stored = "Bob \"B\", Ann",
                  .names = {"Bob \"B\"", "Ann"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The usual "last, first" form of an address book: such a name is stored in
// quotes, read back as one name after a restart, and shown without them.
TEST_F(SettingsFileTest, ATargetNameWithACommaSurvivesTheFile) {
  struct Case {
    std::vector<std::string> names{};
    std::string stored{};
    std::string shown{};
  };
  const Case cases[] = {
      {.names = {"M\u00fcller, Hans", "Bob"},
       .stored = "\"M\u00fcller, Hans\", Bob",
       .shown = "M\u00fcller, Hans, Bob"},
      {.names = {"Ann", "Bob"}, .stored = "Ann, Bob", .shown = "Ann, Bob"},
      {.names = {"Bob \"Bobby\" Smith"},
       .stored = "\"Bob \"\"Bobby\"\" Smith\"",
       .shown = "Bob \"Bobby\" Smith"},
      {.names = {"Ann", ","}, .stored = "Ann, \",\"", .shown = "Ann, ,"},
      {.names = {"", "M\u00fcller, Hans"},
       .stored = ", \"M\u00fcller, Hans\"",
       .shown = ", M\u00fcller, Hans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A name is quoted when it holds a comma or a quote; an empty name is written as nothing
    // between separators.
    EXPECT_EQ(joinTargets(c.names), c.stored);
    std::string shownCaption = "Forward to";
    for (const std::string& name : c.names) shownCaption += " " + name + ",";
    // Drops the comma after the last name: "Forward to Ann, Bob," becomes "Forward to Ann, Bob".
    // This relies on each case having at least one name.
    shownCaption.pop_back();
    // The caption alone cannot tell "Müller, Hans" from two names, so the list is passed along to
    // decide the quoting.
    settings.writeForwardCaption(shownCaption, c.names);
    EXPECT_EQ(settings.forwardNames(), c.stored);
    EXPECT_EQ(splitTargets(c.stored), c.names);
    EXPECT_EQ(shownTargets(c.stored), c.shown);
  }
  // A file of names without quotes reads and shows as it always has, and
  // goes back into the file unchanged when the caption no longer shows the
  // names it split into.
  EXPECT_EQ(shownTargets("Ann,Bob"), "Ann,Bob");
  // "Ann,Bob" splits into "Ann" and "ob", which would show as "Ann, ob". That does not match the
  // caption, so the caption's own text is stored and the B is not lost.
  settings.writeForwardCaption("Forward to Ann,Bob", splitTargets("Ann,Bob"));
  EXPECT_EQ(settings.forwardNames(), "Ann,Bob");
  settings.writeForwardCaption("Forward to Cleo, Dan", {"Ann", "Bob"});
  EXPECT_EQ(settings.forwardNames(), "Cleo, Dan");
}

}  // namespace
}  // namespace trevasse::settings
