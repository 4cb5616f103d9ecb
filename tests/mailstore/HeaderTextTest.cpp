#include <gtest/gtest.h>

#include <string>

#include "mailstore/HeaderText.h"

namespace trevasse::mailstore {
namespace {

struct Joined {
  std::string raw;
  std::string expected;
};

TEST(HeaderText, AdjacentEncodedWordsOfOneCharsetBecomeOne) {
  const Joined cases[] = {
      // padding inside a run of base64 words
      {"=?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?=", "=?UTF-8?B?QUI=?="},
      // folded over two lines, charsets in other letter cases
      {"=?utf-8?b?QQ==?=\r\n =?UTF-8?B?Qg==?=", "=?utf-8?B?QUI=?="},
      // a character's bytes split across a Q word and a B word
      {"=?UTF-8?Q?M=C3?= =?UTF-8?B?vGxsZXI=?=", "=?UTF-8?B?TcO8bGxlcg==?="},
      // with no blank between the words at all
      {"=?UTF-8?B?QQ==?==?UTF-8?B?Qg==?=", "=?UTF-8?B?QUI=?="},
      // an RFC 2231 language after the charset
      {"=?UTF-8*de?B?QQ==?= =?UTF-8?B?Qg==?=", "=?UTF-8?B?QUI=?="},
      // text around the run stays, with its own blanks
      {"Re: =?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?= (2)", "Re: =?UTF-8?B?QUI=?= (2)"},
      // words of two charsets are not joined
      {"=?UTF-8?B?QQ==?= =?ISO-8859-1?Q?=E4?=", "=?UTF-8?B?QQ==?= =?ISO-8859-1?Q?=E4?="},
      // a single word, and what only looks like one, stay as they are
      {"=?UTF-8?B?QQ==?=", "=?UTF-8?B?QQ==?="},
      {"=?UTF-8?B?QQ== ?= =?x", "=?UTF-8?B?QQ== ?= =?x"},
      {"plain text", "plain text"},
  };
  for (const Joined& c : cases) EXPECT_EQ(joinEncodedWords(c.raw), c.expected) << c.raw;
}

TEST(HeaderText, EveryIllFormedUtf8SequenceIsOneReplacementCharacter) {
  const Joined cases[] = {
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
      {"M\xFCller", "M\uFFFDller"},
      {"a\xC3", "a\uFFFD"},                          // cut short at the end
      {"a\xE2\x82z", "a\uFFFDz"},                    // the longest start is one sequence
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},  // an emoji is fine
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // a surrogate is no start at all
      {"\xC0\xAF", "\uFFFD\uFFFD"},                  // nor is an overlong form
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const Joined& c : cases) EXPECT_EQ(validUtf8(c.raw), c.expected) << c.raw;
}

TEST(HeaderText, EightBitTextIsUtf8WhenItHoldsAUtf8CharacterElseWindows1252) {
  EXPECT_EQ(textAsUtf8("J\xC3\xBCrgen M\xFCller"), "Jürgen M\uFFFDller");
  EXPECT_EQ(textAsUtf8("Fran\xE7ois \x80 \x93quoted\x94"), "François € “quoted”");
  EXPECT_EQ(textAsUtf8("plain"), "plain");
  EXPECT_TRUE(isDamagedUtf8("J\xC3\xBCrgen M\xFCller"));
  EXPECT_FALSE(isDamagedUtf8("Fran\xE7ois"));
  EXPECT_FALSE(isDamagedUtf8("J\xC3\xBCrgen"));
}

}  // namespace
}  // namespace trevasse::mailstore
