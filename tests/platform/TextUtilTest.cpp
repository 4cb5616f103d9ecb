#include "platform/TextUtil.h"

#include <gtest/gtest.h>

namespace trevasse::platform {
namespace {

TEST(TextUtil, FirstCharactersNeverSplitsAUtf8Character) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC" "b";  // a, ä, €, b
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

TEST(TextUtil, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoringCase("Settings", "SETTINGS"));
  EXPECT_FALSE(equalsIgnoringCase("Settings", "Setting"));
  EXPECT_EQ(upperCase("ipm.note.fax ä"), "IPM.NOTE.FAX ä");
}

}  // namespace
}  // namespace trevasse::platform
