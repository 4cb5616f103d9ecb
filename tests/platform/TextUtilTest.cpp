#include <gtest/gtest.h>

#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

TEST(TextUtil, FirstCharactersNeverSplitsAUtf8Character) {
  const std::string text =
      "a\xC3\xA4\xE2\x82\xAC"
      "b";  // a, ä, €, b
  EXPECT_EQ(firstCharacters(text, 0), "");
  EXPECT_EQ(firstCharacters(text, 1), "a");
  EXPECT_EQ(firstCharacters(text, 2), "a\xC3\xA4");
  EXPECT_EQ(firstCharacters(text, 3), "a\xC3\xA4\xE2\x82\xAC");
  EXPECT_EQ(firstCharacters(text, 10), text);
  EXPECT_EQ(characterCount(text), 4U);
}

TEST(TextUtil, EscapeForLogKeepsALineOnItsLine) {
  EXPECT_EQ(escapeForLog("Fax\r\nX-Forged: 1\t\x1B[2J\\"), "Fax\\r\\nX-Forged: 1\\t\\x1B[2J\\\\");
  EXPECT_EQ(escapeForLog("Grüße"), "Grüße");
}

// What a sender puts in a subject or a file name must not change how the rest
// of the log line reads: C1 controls and direction marks are written out.
TEST(TextUtil, EscapeForLogWritesOutControlsThatAViewerWouldObey) {
  EXPECT_EQ(escapeForLog("invoice\u202Efdp.exe"), "invoice\\u{202E}fdp.exe");
  EXPECT_EQ(escapeForLog("a\u2066b\u2069c\u200Fd"), "a\\u{2066}b\\u{2069}c\\u{200F}d");
  EXPECT_EQ(escapeForLog("csi\xC2\x9B"
                         "2J"),
            "csi\\u{009B}2J");
  EXPECT_EQ(escapeForLog("\u2014 dash \u2030 per mille"), "\u2014 dash \u2030 per mille")
      << "ordinary punctuation near the marks stays";
}

// The window shows the same escapes, but a backslash as it is: no one parses
// a field.
TEST(TextUtil, EscapeForDisplayShowsControlsAndKeepsBackslashes) {
  EXPECT_EQ(escapeForDisplay("invoice\u202Efdp.exe"), "invoice\\u{202E}fdp.exe");
  EXPECT_EQ(escapeForDisplay("C:\\fax\xC2\x85\r\n"), "C:\\fax\\u{0085}\\r\\n");
  EXPECT_EQ(escapeForDisplay("Grüße"), "Grüße");
}

// A settings value is a number only when it is digits and nothing else; a
// huge one stops at the most the caller takes instead of wrapping round.
TEST(TextUtil, WholeNumberTakesDigitsAloneAndStopsAtTheMost) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {"0", 0},
      {" \t42 ", 42},
      {"007", 7},
      {"100000", 100000},
      {"100001", 100000},
      {"99999999999999999999999999", 100000},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"30d", std::nullopt},
      {"1 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wholeNumber(c.text, 100000), c.number) << c.text;
  EXPECT_EQ(wholeNumber("18446744073709551616", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(wholeNumber("9", 5), 5U);
}

TEST(TextUtil, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Settings", "SETTINGS"));
  EXPECT_FALSE(equalsIgnoringCase("Settings", "Setting"));
  EXPECT_EQ(upperCase("ipm.note.fax ä"), "IPM.NOTE.FAX ä");
}

}  // namespace
}  // namespace trevasse::platform
