#pragma once

#include <string>
#include <string_view>

namespace trevasse::platform {

// Text from outside (a header, a mail body, a text attachment) that must be
// UTF-8 from here on, read the way the common mailers read it.

// The bytes as UTF-8: valid UTF-8 stays as it is, and every ill-formed
// sequence in it (its longest start that could have begun a character, or a
// single byte) becomes one U+FFFD REPLACEMENT CHARACTER.
std::string validUtf8(std::string_view bytes);

// Whether raw 8-bit text is UTF-8 with a few bad bytes rather than text in a
// one-byte charset: it is not valid UTF-8, but holds at least one
// well-formed multi-byte character. Text in Latin-1 or windows-1252 almost
// never does.
bool isDamagedUtf8(std::string_view bytes);

// Decoded text that must be UTF-8 from here on: valid UTF-8 as it is,
// damaged UTF-8 repaired (see validUtf8), and anything else read as
// windows-1252, the charset that unlabelled 8-bit text is written in.
std::string textAsUtf8(std::string_view bytes);

}  // namespace trevasse::platform
