/*
 * Decodes in a single pass: each marker is tried through hexEscapeAt, and a decoded byte is never
 * scanned again.
 */
#include "platform/HexEscapes.h"

namespace trevasse::platform {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<char> hexEscapeAt(std::string_view text, std::size_t at) {
  // The second digit sits at at + 2, so "%4" ends here.
  if (at + 2 >= text.size()) return std::nullopt;
  const int high = hexDigitValue(text[at + 1]);
  const int low = hexDigitValue(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

std::string hexEscapesDecoded(std::string_view text, char marker,
                              std::optional<char> spaceStandIn) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == marker) {
      if (const std::optional<char> byte = hexEscapeAt(text, i)) {
        out += *byte;
        // Together with ++i this passes all three characters: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    // An empty spaceStandIn equals no character, so nothing is replaced then.
    out += c == spaceStandIn ? ' ' : c;
  }
  return out;
}

}  // namespace trevasse::platform
