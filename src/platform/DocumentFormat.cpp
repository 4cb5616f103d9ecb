#include "platform/DocumentFormat.h"

namespace trevasse::platform {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether `rest`, the last bytes of a head that ends early, is the start of
// a multi-byte character that the end of the head cut off.
bool isCutOffCharacter(std::string_view rest) {
  const auto lead = static_cast<unsigned char>(rest.front());
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0xC2 || lead > 0xF4 || rest.size() >= length) return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const auto byte = static_cast<unsigned char>(rest[i]);
    if (byte < 0x80 || byte > 0xBF) return false;
  }
  return true;
}

// Plain text is well-formed UTF-8 (ASCII included) without control
// characters other than the ones a text printout understands: tab, line
// feed, form feed and carriage return. A binary file almost always fails
// this within its first bytes.
bool isPlainText(std::string_view text, bool complete) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool allowedControl = byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
      if ((byte < 0x20 && !allowedControl) || byte == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t length = utf8CharacterLength(text.substr(i));
    if (length == 0) return !complete && isCutOffCharacter(text.substr(i));
    // C1 control characters (U+0080 to U+009F) are as unprintable as C0 ones.
    if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::size_t utf8CharacterLength(std::string_view text) {
  std::size_t bad = 0;
  return utf8CharacterLength(text, bad);
}

std::size_t utf8CharacterLength(std::string_view text, std::size_t& bad) {
  bad = 1;
  if (text.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool cutOff = i >= text.size();
    if (cutOff || at(i) < (i == 1 ? low : 0x80) || at(i) > (i == 1 ? high : 0xBF)) {
      bad = i;
      return 0;
    }
  }
  return length;
}

bool isEightBitText(std::string_view head) {
  if (head.empty()) return false;
  for (const char c : head) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowedControl = byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
    if ((byte < 0x20 && !allowedControl) || byte == 0x7F) return false;
    if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D) return false;
  }
  return true;
}

DocumentKind sniffDocument(std::string_view head, bool complete) {
  // A PDF may be preceded by line ends (some mailers add one); readers and
  // the print filters accept that, and nothing else.
  std::string_view pdf = head;
  while (!pdf.empty() && (pdf.front() == '\r' || pdf.front() == '\n')) pdf.remove_prefix(1);
  if (startsWith(pdf, "%PDF-")) return DocumentKind::Pdf;
  // PostScript, also with the Ctrl-D that some Windows drivers put first.
  if (startsWith(head, "%!") || startsWith(head, "\x04%!")) return DocumentKind::PostScript;
  // Classic and big TIFF, in both byte orders.
  if (startsWith(head, std::string_view("II*\0", 4)) ||
      startsWith(head, std::string_view("MM\0*", 4)) ||
      startsWith(head, std::string_view("II+\0", 4)) ||
      startsWith(head, std::string_view("MM\0+", 4))) {
    return DocumentKind::Tiff;
  }
  if (startsWith(head, "\x89PNG\r\n\x1A\n")) return DocumentKind::Png;
  if (startsWith(head, "\xFF\xD8\xFF")) return DocumentKind::Jpeg;
  if (!head.empty() && isPlainText(head, complete)) return DocumentKind::Text;
  return DocumentKind::Unknown;
}

std::string_view mimeTypeOf(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Pdf:
      return "application/pdf";
    case DocumentKind::PostScript:
      return "application/postscript";
    case DocumentKind::Tiff:
      return "image/tiff";
    case DocumentKind::Png:
      return "image/png";
    case DocumentKind::Jpeg:
      return "image/jpeg";
    case DocumentKind::Text:
      return "text/plain";
    case DocumentKind::Unknown:
      break;
  }
  return {};
}

}  // namespace trevasse::platform
