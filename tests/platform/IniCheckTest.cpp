#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/IniCheck.h"
#include "support/TempDir.h"

namespace trevasse::platform {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr const char* kFile = "station.ini";

// A small reader: [Scan] with a word, [Settings] with two free keys, and,
// when asked, any other section as a profile with a number in it.
IniVocabulary vocabulary(bool profiles = false, bool secrets = false) {
  const IniValueCheck word = [](std::string_view value) -> std::optional<IniVerdict> {
    if (value == "EMAIL") return std::nullopt;
    return IniVerdict{.expected = "is not EMAIL", .taken = "taken as EMAIL"};
  };
  IniVocabulary v{.sections = {{.name = "Scan", .keys = {{.name = "Method", .check = word}}},
                               {.name = "Settings", .keys = {{.name = "Print"}, {.name = "Name"}}}},
                  .mayHoldSecrets = secrets};
  if (profiles) {
    v.otherSections =
        IniSectionRule{.name = "", .keys = {{.name = "PasswordFile"}, {.name = "CAFile"}}};
    v.otherSectionsCalled = "a profile";
  }
  return v;
}

struct Case {
  const char* name;
  std::string content;
  std::vector<std::string> findings;  // each as text() gives it, without the file's path
  bool profiles = false;
  bool secrets = false;
};
// Shown by name in test output.
inline std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class IniCheck : public ::testing::TestWithParam<Case> {};

TEST_P(IniCheck, FindsWhatNoReaderTakesAsWritten) {
  const Case& c = GetParam();
  TempDir dir;
  writeFile(dir / kFile, c.content);
  const IniFile ini(dir.path());
  std::vector<std::string> seen;
  for (const IniFinding& finding : checkIniFile(ini, kFile, vocabulary(c.profiles, c.secrets))) {
    EXPECT_EQ(finding.file, dir / kFile);
    const std::string prefix = (dir / kFile).string() + ":";
    const std::string text = finding.text();
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    seen.push_back(text.substr(prefix.size()));
  }
  EXPECT_EQ(seen, c.findings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniCheck,
    ::testing::Values(
        Case{"AFileAsItsReadersReadItHasNone",
             "; notes\n# more notes\n\n[scan]\r\nMETHOD = EMAIL\n[Settings]\nName=\nprint=x\n",
             {}},
        Case{"AValueItsCheckRefuses",
             "[Scan]\nMethod=EMAL\n",
             {"2: Method=EMAL is not EMAIL; taken as EMAIL"}},
        Case{"AnUnknownKeyIsNamedWithoutItsValueAndItsCloseMatch",
             "[Settings]\nPrnt=True\nColour=red\n",
             {"2: Prnt= is not a key of [Settings] (did you mean Print?); ignored",
              "3: Colour= is not a key of [Settings]; ignored"}},
        Case{"AKeyInTheWrongSectionOrBeforeAny",
             "Name=Ann\n[Scan]\nPrint=True\n",
             {"1: Name= stands before any section (it belongs in [Settings]); ignored",
              "3: Print= is not a key of [Scan] (it belongs in [Settings]); ignored"}},
        Case{"AnUnknownSectionAndNoneOfItsKeys",
             "[Setings]\nPrint=True\nAnything=1\n",
             {"1: [Setings] is not a section of station.ini (did you mean Settings?); its keys "
              "are ignored"}},
        Case{"ASectionLineWithoutItsBracket",
             "[Scan]\nMethod=EMAIL\n[Settings\nPrint=True\n",
             {"3: [Settings is neither a [section], a key=value, a comment nor blank; ignored, "
              "and the keys below it stay in the section above",
              "4: Print= is not a key of [Scan] (it belongs in [Settings]); ignored"}},
        Case{"ALineOfNoKindIsShownUnlessTheFileMayHoldSecrets",
             "[Settings]\nPrint True\n",
             {"2: Print True is neither a [section], a key=value, a comment nor blank; ignored"}},
        Case{"ALineOfNoKindInAFileOfSecrets",
             "[Office]\nimap://fax:secret@host\n",
             {"2: the line is neither a [section], a key=value, a comment nor blank; ignored"},
             true,
             true},
        Case{"OnlyTheFirstOfASectionOrKeyIsRead",
             "[Settings]\nPrint=True\nprint=False\n[SETTINGS]\nName=Bob\nBogus=1\n",
             {"3: print= stands at line 2 already; only the first is read, this one is ignored",
              "4: [SETTINGS] stands at line 1 already; only the first is read, the keys of this "
              "one are ignored"}},
        Case{"AnyOtherSectionIsOfTheOtherKind",
             "[Office]\nCAfiles=/ca.pem\nPassWordFiel=~/x\n[Home]\nCAFile=/ca.pem\n",
             {"2: CAfiles= is not a key of a profile (did you mean CAFile?); ignored",
              "3: PassWordFiel= is not a key of a profile (did you mean PasswordFile?); ignored"},
             true},
        Case{"AByteOrderMarkAndCrLfLineEndsAreNoPartOfTheLines",
             "\xEF\xBB\xBF[Scan]\r\nMethod=EMAIL\r\nMethd=EMAIL\r\n",
             {"3: Methd= is not a key of [Scan] (did you mean Method?); ignored"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(IniCheck, AFileThatIsNotThereHasNoFindings) {
  TempDir dir;
  EXPECT_TRUE(checkIniFile(IniFile(dir.path()), kFile, vocabulary()).empty());
}

TEST(CloseMatch, NamesTheKnownNameATypoMostLikelyMeant) {
  const std::vector<std::string> known = {"Print",      "PasswordFile", "CAFile",
                                          "DailyPages", "Sent",         "Store"};
  struct Row {
    const char* typo;
    std::optional<std::string> meant;
  };
  const Row rows[] = {
      {"PassWordFiel", "PasswordFile"},  // a swap, letter case aside
      {"CAfiles", "CAFile"},             // one letter more
      {"DailyPage", "DailyPages"},       // one letter less
      {"Pirnt", "Print"},
      {"Stroe", "Store"},
      {"Snet", "Sent"},
      {"Stunt", std::nullopt},  // two letters off a four-letter name is too far
      {"Prints2", "Print"},
      {"Colour", std::nullopt},
      {"print", std::nullopt},  // no typo at all
  };
  for (const Row& row : rows) {
    EXPECT_EQ(closeMatch(row.typo, known), row.meant) << row.typo;
  }
}

}  // namespace
}  // namespace trevasse::platform
