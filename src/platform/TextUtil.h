#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevasse::platform {

// Letter case folding of the ASCII letters; other bytes pass unchanged, so
// UTF-8 text stays valid.
std::string upperCase(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The text without leading and trailing blanks (space and tab).
std::string_view trimBlanks(std::string_view text);

// The first `count` UTF-8 characters of text (all of it when it is shorter).
std::string_view firstCharacters(std::string_view text, std::size_t count);

// The number of UTF-8 characters in text.
std::size_t characterCount(std::string_view text);

// The number a settings value writes in decimal digits alone, blanks around
// them allowed; one larger than `most` is `most`, so no value can overflow.
// Nothing for a text without digits or with anything else in it (a sign, a
// fraction, a unit): a setting read wrongly is worse than one refused.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t most);

// "3,812": a number with its thousands set apart, as numbers are read in an
// office.
std::string countedText(std::uint64_t number);

// Text made safe for a one-line log: control characters become \n, \r, \t or
// \xHH, and a backslash is doubled, so a subject or name can never forge or
// break a log line.
std::string escapeForLog(std::string_view text);

// Text made safe to show on one line of the window (a field, the status
// bar): the same escapes as escapeForLog, so that nothing a sender wrote can
// turn the line around (U+202E) or hide part of it, but a backslash stays as
// it is, since nobody parses what the window shows.
std::string escapeForDisplay(std::string_view text);

}  // namespace trevasse::platform
