#pragma once

// What the raw bytes of a message tell before any parser reads them: whether
// it keeps to the limits that keep a hostile message away from every parser
// (MailParser.h's kMax… constants), where its header lies as the common
// readers find it, and the few pieces of header syntax the parser shares.
// Nothing here sees GLib.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevasse::mailstore {

// Why the message is refused, or nothing when it is within every limit.
std::optional<std::string> limitExceeded(std::string_view raw);

// The message as the parser is to read it, in pieces that follow one
// another: from the header's first line on, with the empty line that its
// mailer left out between the header and the text put back.
std::array<std::string_view, 3> messageFromHeader(std::string_view raw);

// Whether bytes hold some text and nothing else: no control characters but
// line ends, tabs and form feeds, and something besides blanks.
bool isText(std::string_view raw);

// A character of a MIME token (RFC 2045): no blank, control or tspecial.
bool isTokenCharacter(char c);
// Skips blanks, line folds and (nested) comments from `at` on, within `end`.
std::size_t skipCommentsAndBlanks(std::string_view raw, std::size_t at, std::size_t end);

}  // namespace trevasse::mailstore
