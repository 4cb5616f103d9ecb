/*
 * Pins down how leading bytes are turned into a document kind, a kind into a MIME type, and a
 * title into a job name. The sniffing cases are a table run through one parameterized test, and
 * the other tests call their functions directly with literal inputs. Nothing is shared between
 * tests, so they can run in any order. Many inputs hold NUL or invalid UTF-8 bytes, so those are
 * std::string literals with the s suffix, which keeps the full length.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/DocumentFormat.h"
#include "platform/cups/CupsFilePrinter.h"

namespace trevasse::platform {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* label;
  // A std::string rather than a C string, because the TIFF and PNG heads contain NUL bytes that
  // would otherwise end them early.
  std::string head;
  // True when head is the whole file. It decides the case of a character cut at the end: E2 82 is
  // two bytes of a three-byte character, which is still text if more may follow but Unknown if the
  // file ends there.
  bool complete;
  DocumentKind kind;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of dumping the
// bytes of the struct.
void PrintTo(const SniffCase& c, std::ostream* out) { *out << c.label; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, NamesTheKindFromTheBytes) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(sniffDocument(c.head, c.complete), c.kind) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SniffTest,
    ::testing::Values(
        SniffCase{"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj"s, true, DocumentKind::Pdf},
        SniffCase{"pdf after line ends", "\r\n%PDF-1.4\n"s, true, DocumentKind::Pdf},
        SniffCase{"pdf marker later in a text is text", "see %PDF-1.4 below\n"s, true,
                  DocumentKind::Text},
        SniffCase{"postscript", "%!PS-Adobe-3.0\n%%Pages: 2\n"s, true, DocumentKind::PostScript},
        SniffCase{"postscript after ctrl-d", "\x04%!PS\n"s, true, DocumentKind::PostScript},
        SniffCase{"tiff little-endian", "II*\0\x08\0\0\0"s, true, DocumentKind::Tiff},
        SniffCase{"tiff big-endian", "MM\0*\0\0\0\x08"s, true, DocumentKind::Tiff},
        SniffCase{"bigtiff", "II+\0\x08\0\0\0"s, true, DocumentKind::Tiff},
        SniffCase{"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, true, DocumentKind::Png},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, true, DocumentKind::Jpeg},
        SniffCase{"ascii text", "Dear Sir,\r\n\tplease find\fenclosed\n"s, true,
                  DocumentKind::Text},
        SniffCase{"utf-8 text",
                  "Gr\xC3\xBC\xC3\x9F"
                  "e, \xE2\x82\xAC 5, \xF0\x9F\x93\xA0\n"s,
                  true, DocumentKind::Text},
        SniffCase{"text cut inside a character", "Preis: \xE2\x82"s, false, DocumentKind::Text},
        SniffCase{"the same bytes ending the file", "Preis: \xE2\x82"s, true,
                  DocumentKind::Unknown},
        SniffCase{"elf executable",
                  "\x7F"
                  "ELF\x02\x01\x01\0\0\0"s,
                  true, DocumentKind::Unknown},
        SniffCase{"shell script is text, not a program", "#!/bin/sh\nrm -rf /\n"s, true,
                  DocumentKind::Text},
        SniffCase{"zip", "PK\x03\x04\x14\0\0\0"s, true, DocumentKind::Unknown},
        SniffCase{"nul byte", "abc\0def"s, true, DocumentKind::Unknown},
        SniffCase{"escape sequence", "abc\x1B[2Jdef"s, true, DocumentKind::Unknown},
        SniffCase{"delete", "abc\x7F"s, true, DocumentKind::Unknown},
        SniffCase{"c1 control",
                  "abc\xC2\x85"
                  "def"s,
                  true, DocumentKind::Unknown},
        SniffCase{"latin-1, not utf-8",
                  "Gr\xFC\xDF"
                  "e\n"s,
                  true, DocumentKind::Unknown},
        SniffCase{"overlong slash",
                  "a\xC0\xAF"
                  "b"s,
                  true, DocumentKind::Unknown},
        SniffCase{"surrogate",
                  "a\xED\xA0\x80"
                  "b"s,
                  true, DocumentKind::Unknown},
        SniffCase{"past U+10FFFF", "a\xF4\x90\x80\x80"s, true, DocumentKind::Unknown},
        SniffCase{"empty", ""s, true, DocumentKind::Unknown}),
    [](const ::testing::TestParamInfo<SniffCase>& param) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique
      // within the suite. "latin-1, not utf-8" becomes "latin_1__not_utf_8", so two labels that
      // differ only in punctuation would collide.
      std::string name;
      for (const char c : std::string(param.param.label))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(EightBitTextTest, OneByteCharsetTextIsTextAndBinaryIsNot) {
  // The first entry is not valid UTF-8, since E7 is followed by a plain "o", yet it must pass as
  // one-byte text. Byte 81 must fail because windows-1252 assigns it no character.
  const std::pair<std::string, bool> cases[] = {
      {"Fran\xE7ois, \x80 5, \x93quoted\x94\r\n\tnext\f"s, true},
      {"plain ascii\n"s, true},
      {""s, false},
      {"abc\0def"s, false},
      {"abc\x1B[2J"s, false},
      {"undefined \x81 in windows-1252"s, false},
      {"\x7F"
       "ELF\x02\x01"s,
       false},
  };
  for (const auto& [head, text] : cases) EXPECT_EQ(isEightBitText(head), text) << head;
}

TEST(MimeTypeTest, EveryKnownKindHasTheTypeThePrintSystemUses) {
  EXPECT_EQ(mimeTypeOf(DocumentKind::Pdf), "application/pdf");
  EXPECT_EQ(mimeTypeOf(DocumentKind::PostScript), "application/postscript");
  EXPECT_EQ(mimeTypeOf(DocumentKind::Tiff), "image/tiff");
  EXPECT_EQ(mimeTypeOf(DocumentKind::Png), "image/png");
  EXPECT_EQ(mimeTypeOf(DocumentKind::Jpeg), "image/jpeg");
  EXPECT_EQ(mimeTypeOf(DocumentKind::Text), "text/plain");
  EXPECT_EQ(mimeTypeOf(DocumentKind::Unknown), "");
}

TEST(JobNameTest, ControlCharactersAreEscapedAndBrokenBytesReplaced) {
  EXPECT_EQ(jobNameFor("fax\r\nX-Injected: yes\t.tif"), "fax\\r\\nX-Injected: yes\\t.tif");
  // The literals are split because a hex escape takes every hex digit after it: "\x07and" would
  // swallow the "a". C2 9B is one character, U+009B, so it gives a single escape.
  EXPECT_EQ(jobNameFor("bell\x07"
                       "and\xC2\x9B"
                       "csi"s),
            "bell\\x07and\\u009Bcsi");
  // E9 is followed by a space, not a continuation byte, so it alone becomes a question mark, while
  // the valid C3 A9 pairs stay as they are.
  EXPECT_EQ(jobNameFor("caf\xE9 \xC3\xA9t\xC3\xA9"s), "caf? \xC3\xA9t\xC3\xA9");
}

TEST(JobNameTest, LongNamesAreCutAtACharacterBoundaryWithin255Bytes) {
  std::string title;
  for (int i = 0; i < 200; ++i) title += "\xC3\xA9";  // 400 bytes of two-byte characters
  const std::string name = jobNameFor(title);
  // 127 two-byte characters take 254 bytes; a 128th would need 256, so the last byte allowed stays
  // unused.
  EXPECT_EQ(name.size(), 254U);
  EXPECT_EQ(name, title.substr(0, 254));

  // An escape is never cut in half either.
  EXPECT_EQ(jobNameFor(std::string(253, 'a') + "\n"), std::string(253, 'a') + "\\n");
  // The escape for a newline takes two bytes. After 253 letters it ends exactly at 255, but after
  // 254 it would reach 256, so it is dropped whole.
  EXPECT_EQ(jobNameFor(std::string(254, 'a') + "\n"), std::string(254, 'a'));
}

}  // namespace
}  // namespace trevasse::platform
