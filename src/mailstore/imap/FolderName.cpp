/*
 * Turns a UTF-8 folder name into its wire form in one pass. Printable ASCII goes straight to the
 * output, while other characters gather as UTF-16 units in a pending run. That run has to be
 * written out before the next ASCII character and once more at the end, or text would change
 * places or be lost.
 */
#include "mailstore/imap/FolderName.h"

#include <cstdint>
#include <vector>

#include "platform/DocumentFormat.h"

namespace trevasse::mailstore::imap {

namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool standsForItself(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// Checks nothing itself: the caller passes exactly one character, of the length that
// utf8CharacterLength found.
std::uint32_t codePointOf(std::string_view character) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
  switch (character.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1FU) << 6 | (byte(1) & 0x3FU);
    case 3:
      return (byte(0) & 0x0FU) << 12 | (byte(1) & 0x3FU) << 6 | (byte(2) & 0x3FU);
    default:
      return (byte(0) & 0x07U) << 18 | (byte(1) & 0x3FU) << 12 | (byte(2) & 0x3FU) << 6 |
             (byte(3) & 0x3FU);
  }
}

// One run of characters outside printable ASCII, as "&...-".
std::string shifted(const std::vector<std::uint16_t>& units) {
  std::string out = "&";
  std::uint32_t bits = 0;
  int count = 0;
  for (const std::uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 0x3FU];
    }
    // Keeps only the bits not yet written, at most 4. For 0x00E4 the digits 0 and 14 ("AO") are
    // out and 0100 stays, which the padding below makes 16, "Q".
    bits &= (1U << count) - 1;
  }
  // The last digit is padded with zero bits; no "=" padding follows.
  if (count > 0) out += kDigits[(bits << (6 - count)) & 0x3FU];
  return out + "-";
}

}  // namespace

std::optional<std::string> modifiedUtf7(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> run;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (standsForItself(lead)) {
      if (!run.empty()) {
        out += shifted(run);
        run.clear();
      }
      out += lead == '&' ? std::string("&-") : std::string(1, utf8[i]);
      ++i;
      continue;
    }
    const std::size_t length = platform::utf8CharacterLength(utf8.substr(i));
    // One malformed character discards the whole name, including what is already converted.
    if (length == 0) return std::nullopt;
    const std::uint32_t codePoint = codePointOf(utf8.substr(i, length));
    if (codePoint >= 0x10000) {
      // U+1F600 has the offset 0xF600, which gives the surrogates 0xD83D and 0xDE00.
      const std::uint32_t offset = codePoint - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FFU)));
    } else {
      run.push_back(static_cast<std::uint16_t>(codePoint));
    }
    i += length;
  }
  if (!run.empty()) out += shifted(run);
  return out;
}

}  // namespace trevasse::mailstore::imap
