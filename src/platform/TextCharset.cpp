/*
 * Turns text of unknown encoding into UTF-8. textAsUtf8() returns ASCII and well-formed UTF-8
 * unchanged, hands damaged UTF-8 to validUtf8(), and reads the rest as windows-1252. The functions
 * walk the bytes with utf8CharacterLength(), where a length of 0 marks an ill-formed spot.
 */
#include "platform/TextCharset.h"

#include "platform/DocumentFormat.h"

namespace trevasse::platform {

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bad = 1;
    const std::size_t length = utf8CharacterLength(bytes.substr(at), bad);
    if (length > 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      // These three bytes are U+FFFD, the replacement character; one stands for each skipped
      // stretch.
      out += "\xEF\xBF\xBD";
      at += bad;
    }
  }
  return out;
}

// Both signs are needed: a lone E9 is ill-formed but may be windows-1252, while C3 A9 followed by
// a lone E9 counts as damaged UTF-8.
bool isDamagedUtf8(std::string_view bytes) {
  bool wellFormedMultiByte = false;
  bool illFormed = false;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t bad = 1;
    const std::size_t length = utf8CharacterLength(bytes.substr(at), bad);
    if (length > 1) wellFormedMultiByte = true;
    if (length == 0) illFormed = true;
    at += length > 0 ? length : bad;
  }
  return wellFormedMultiByte && illFormed;
}

std::string textAsUtf8(std::string_view bytes) {
  bool ascii = true;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii) return std::string(bytes);
  std::size_t bad = 1;
  bool valid = true;
  for (std::size_t at = 0; at < bytes.size() && valid;) {
    const std::size_t length = utf8CharacterLength(bytes.substr(at), bad);
    valid = length > 0;
    at += length;
  }
  if (valid) return std::string(bytes);
  // This comes before the windows-1252 reading, which would split each intact character: C3 A9
  // would become two characters instead of one.
  if (isDamagedUtf8(bytes)) return validUtf8(bytes);
  // windows-1252: Latin-1 with printable characters in place of most of the
  // C1 controls; the five codes it leaves undefined have no character.
  static constexpr char16_t k80to9F[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from A0 up equal their code points. E9 is written as C3 A9; 80 maps to 20AC and is
    // written as E2 82 AC. No code here exceeds FFFF, so three bytes are enough.
    const char32_t code = byte >= 0x80 && byte <= 0x9F ? k80to9F[byte - 0x80] : byte;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace trevasse::platform
