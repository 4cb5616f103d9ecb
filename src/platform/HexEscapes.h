#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevasse::platform {

// The value of one hexadecimal digit in either case ('7' is 7, 'b' and 'B'
// are 11); -1 for any other character.
int hexDigitValue(char c);

// The byte that the escape starting at text[at] stands for: the two hex
// digits after the marker there ("%4A" and "=4A" are both 'J'). Nothing when
// fewer than two hex digits follow; what that means is the caller's to say.
std::optional<char> hexEscapeAt(std::string_view text, std::size_t at);

// Text with every `marker` that two hex digits follow turned into the byte
// they write ("%41", or "=41" in quoted-printable, is "A"). A marker without
// them stays as it is: these texts come from outside and are read as far as
// they make sense rather than refused. When given, every `spaceStandIn`
// becomes a space, as '_' does in a header's Q encoding and '+' in a form; a
// space that an escape writes is a byte like any other.
std::string hexEscapesDecoded(std::string_view text, char marker,
                              std::optional<char> spaceStandIn = std::nullopt);

}  // namespace trevasse::platform
