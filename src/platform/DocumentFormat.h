#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevasse::platform {

// The kinds of document the station hands to the print system. Whoever can
// send mail to the station chooses what reaches the print filters, so the kind
// is read from the file's own bytes, never from its name or a MIME header, and
// anything that is not one of these is refused.
enum class DocumentKind { Unknown, Pdf, PostScript, Tiff, Png, Jpeg, Text };

// How many bytes from the start of a file `sniffDocument` wants to see; a
// shorter file is passed whole.
inline constexpr std::size_t kSniffBytes = 64 * 1024;

// The kind of document that starts with `head`. `complete` tells whether
// `head` is the whole file (otherwise a UTF-8 character cut off at its end is
// no reason to call the file binary).
DocumentKind sniffDocument(std::string_view head, bool complete);

// Whether `head` reads as text in a one-byte charset (Latin-1, windows-1252),
// which sniffDocument does not call text since the print filters would read
// it as UTF-8: no control characters but tab, line feed, form feed and
// carriage return, and no byte that windows-1252 leaves undefined. Only a
// printer that decodes the text itself may take it for text.
bool isEightBitText(std::string_view head);

// The MIME type the print system knows the kind by ("application/pdf"), or
// an empty text for Unknown.
std::string_view mimeTypeOf(DocumentKind kind);

// The length of the well-formed UTF-8 character at the start of `text` (1 to
// 4), or 0 when it starts with a byte that begins no valid character there
// (a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF, or a sequence that `text` cuts off).
std::size_t utf8CharacterLength(std::string_view text);
// The same, telling when the answer is 0 how many bytes the ill-formed
// sequence takes (its longest start that could have begun a character, at
// least one byte), so that a decoder replaces each bad sequence once.
std::size_t utf8CharacterLength(std::string_view text, std::size_t& bad);

}  // namespace trevasse::platform
