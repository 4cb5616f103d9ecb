#include <gtest/gtest.h>

#include <functional>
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

class SettingsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::IniFile profile{dir.path()};
  SettingsFile settings{profile};
  std::filesystem::path file() const { return dir / "Trevasse.ini"; }
};

TEST_F(SettingsFileTest, NoFileReadsNotFoundEverywhere) {
  const std::vector<std::function<std::string()>> reads = {
      [&] { return settings.ReadParam(); },    [&] { return settings.ReadMethod(); },
      [&] { return settings.ReadName(); },     [&] { return settings.ReadPrint(); },
      [&] { return settings.ReadInterval(); }, [&] { return settings.ReadProfile(); },
      [&] { return settings.ReadForward(); },  [&] { return settings.ReadAllMail(); }};
  for (const auto& read : reads) EXPECT_EQ(read(), "Not Found");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFileTest, EachReadTakesItsOwnSectionAndKey) {
  writeFile(file(),
            "[scan]\nmethod=documenttype\nPARAM=IPM.Note.Fax\n"
            "[Settings]\nName=Ann, Bob\nPrint=TRUE\nInterval= "
            "2500\nProfile=\nForward=false\nAllMail=yes\n");
  EXPECT_EQ(settings.ReadMethod(), "documenttype");
  EXPECT_EQ(settings.ReadParam(), "IPM.Note.Fax");
  EXPECT_EQ(settings.ReadName(), "Ann, Bob");
  EXPECT_EQ(settings.ReadPrint(), "TRUE");
  EXPECT_EQ(settings.ReadInterval(), "2500");
  EXPECT_EQ(settings.ReadProfile(), "");
  EXPECT_EQ(settings.ReadForward(), "false");
  EXPECT_EQ(settings.ReadAllMail(), "yes");
}

TEST_F(SettingsFileTest, ALongValueReadsBackAsItsFirst254Characters) {
  writeFile(file(), "[Settings]\nName=" + std::string(300, 'n') + "\n");
  EXPECT_EQ(settings.ReadName(), std::string(254, 'n'));
}

TEST_F(SettingsFileTest, WritesGoToTheSettingsSection) {
  writeFile(file(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  std::string print = "True", allMail = "False", forward = "False", interval = " 4000";
  std::string name = "Forward to Ann, Bob";
  settings.WritePrint(print);
  settings.WriteAllMail(allMail);
  settings.WriteForward(forward);
  settings.WriteInterval(interval);
  settings.WriteName(name);
  EXPECT_EQ(name, "Ann, Bob");
  EXPECT_EQ(
      readFile(file()),
      "[Scan]\nMethod=EMAIL\nParam=FAX\n"
      "[Settings]\nPrint=True\nAllMail=False\nForward=False\nInterval= 4000\nName=Ann, Bob\n");
  EXPECT_EQ(settings.ReadInterval(), "4000");
}

TEST_F(SettingsFileTest, WriteNameKeepsTheCaptionFromItsTwelfthCharacter) {
  struct Case {
    std::string caption{};
    std::string stored{};
  };
  for (const Case& c :
       std::vector<Case>{{.caption = "&Forwart to", .stored = ""},
                         {.caption = "Forward to", .stored = ""},
                         {.caption = "Forward to ", .stored = ""},
                         {.caption = "Forward to Ann", .stored = "Ann"},
                         {.caption = "Forward to Jürgen, Zoë", .stored = "Jürgen, Zoë"}}) {
    std::string caption = c.caption;
    settings.WriteName(caption);
    EXPECT_EQ(caption, c.stored) << c.caption;
    EXPECT_EQ(settings.ReadName(), c.stored) << c.caption;
  }
}

struct SplitCase {
  const char* name{};
  const char* stored{};
  std::vector<std::string> names{};
  const char* left{};
};
// Shown by name in test output.
inline std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SplitTargetsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTargetsTest, FillsNamesAndCount) {
  const SplitCase& c = GetParam();
  SharedState state;
  state.TargetNames = {"", "stale", "stale", "stale", "stale"};
  std::string text = c.stored;
  SplitTargets(text, state);
  ASSERT_EQ(state.TargetCount, static_cast<std::int16_t>(c.names.size()));
  ASSERT_EQ(state.TargetNames.size(), c.names.size() + 1);
  EXPECT_EQ(state.TargetNames[0], "");
  for (std::size_t i = 0; i < c.names.size(); ++i)
    EXPECT_EQ(state.TargetNames[i + 1], c.names[i]) << i;
  EXPECT_EQ(text, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTargetsTest,
    ::testing::Values(
        SplitCase{
            .name = "CommaBlank", .stored = "Alice, Bob", .names = {"Alice", "Bob"}, .left = "Bob"},
        SplitCase{.name = "CommaOnlyDropsNextCharacter",
                  .stored = "Alice,Bob",
                  .names = {"Alice", "ob"},
                  .left = "ob"},
        SplitCase{.name = "Single", .stored = "Alice", .names = {"Alice"}, .left = "Alice"},
        SplitCase{
            .name = "TrailingCommaBlank", .stored = "Alice, ", .names = {"Alice", ""}, .left = ""},
        SplitCase{.name = "TrailingComma", .stored = "Alice,", .names = {"Alice", ""}, .left = ""},
        SplitCase{.name = "EmptyPieces", .stored = "A, , B", .names = {"A", "", "B"}, .left = "B"},
        SplitCase{.name = "BlanksNotTrimmed",
                  .stored = " Ann ,  Bob",
                  .names = {" Ann ", " Bob"},
                  .left = " Bob"},
        SplitCase{.name = "Three",
                  .stored = "Ann, Bob, Cy",
                  .names = {"Ann", "Bob", "Cy"},
                  .left = "Cy"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace trevasse::settings
