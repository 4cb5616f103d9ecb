#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/HexEscapes.h"

namespace trevasse::platform {
namespace {

TEST(HexEscapes, DigitValuesInEitherCaseAndNothingElse) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) {
    EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

// The escape is read where the caller stands, whatever the marker; an escape
// cut short by the end of the text is no escape.
TEST(HexEscapes, AnEscapeNeedsTwoHexDigitsAfterItsMarker) {
  EXPECT_EQ(hexEscapeAt("%4a", 0), 'J');
  EXPECT_EQ(hexEscapeAt("a=C3", 1), '\xC3');
  EXPECT_EQ(hexEscapeAt("%00", 0), '\0');
  EXPECT_EQ(hexEscapeAt("%4", 0), std::nullopt);
  EXPECT_EQ(hexEscapeAt("%4G", 0), std::nullopt);
  EXPECT_EQ(hexEscapeAt("%G4", 0), std::nullopt);
  EXPECT_EQ(hexEscapeAt("%", 0), std::nullopt);
  EXPECT_EQ(hexEscapeAt("%41", 1), std::nullopt);
}

TEST(HexEscapes, DecodingTurnsEscapesIntoBytesAndKeepsWhatIsNoEscape) {
  struct Case {
    std::string text;
    char marker;
    std::optional<char> spaceStandIn;
    std::string decoded;
  };
  const Case cases[] = {
      {"J=C3=BCrgen", '=', std::nullopt, "J\xC3\xBCrgen"},
      {"tab%09and%25", '%', std::nullopt, "tab\tand%"},
      {"%41%42", '%', std::nullopt, "AB"},
      {"ends%4", '%', std::nullopt, "ends%4"},
      {"ends%", '%', std::nullopt, "ends%"},
      {"%%41", '%', std::nullopt, "%A"},
      {"100%zz", '%', std::nullopt, "100%zz"},
      {"=41", '%', std::nullopt, "=41"},      // only the caller's marker escapes
      {"%2541", '%', std::nullopt, "%41"},    // decoded once, never twice
      {"a_b+c", '%', std::nullopt, "a_b+c"},  // no stand-in unless asked for
      {"Gr=C3=BC=5Fe_Dich", '=', '_', "Gr\xC3\xBC_e Dich"},
      {"a+b%2Bc", '%', '+', "a b+c"},  // an escaped '+' is a '+'
      {"%00x", '%', std::nullopt, std::string("\0x", 2)},
      {"", '%', '+', ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexEscapesDecoded(c.text, c.marker, c.spaceStandIn), c.decoded) << c.text;
  }
}

}  // namespace
}  // namespace trevasse::platform
