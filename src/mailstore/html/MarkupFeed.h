#pragma once

// An HTML document handed to a streaming parser a piece at a time, in a form
// that the parser can read with work and memory in proportion to the text.
//
// libxml2's push parser holds a construct that has not ended yet (a script,
// a comment, a tag, a run of text up to its next tag) in its buffer until it
// ends, compares each attribute of a tag with every one before it, and
// searches all open elements for every end tag that matches none of them. A
// mail can make each of these as large as itself. So what reaches the parser
// is tokenised here first, as a browser tokenises:
//
// - comments, declarations and processing instructions are left out, and so
//   are <script>, <style> and <title> with their contents (one that is never
//   closed runs to the end of the document);
// - each tag is written anew with only the attributes that number a list, a
//   name of at most 32 characters, and no "/" before its ">";
// - <html>, <head> and <body> tags are left out, and the body is open from
//   the start: a browser shows what a mail puts after </html> or in a
//   misplaced <head>, where libxml2 would stop reading or hide it;
// - an element that its parent's next child closes by itself (a list item,
//   a paragraph, a table cell) is closed with an end tag of its own, an end
//   tag that closes nothing open is left out, and one that closes elements
//   within it writes their end tags first; so elements nest at most
//   kMaxHtmlNesting deep, past which their tags (not their text) are left
//   out;
// - a "<" that starts no markup becomes "&lt;", a NUL or a byte that is not
//   UTF-8 becomes U+FFFD.
//
// Every piece but the last ends with an empty comment, at which the parser
// reads the text before it at once and lets go of what it has read.

#include <cstddef>
#include <functional>
#include <string_view>

namespace trevasse::mailstore {

// How deep elements may nest before the tags of those further in are left
// out.
inline constexpr int kMaxHtmlNesting = 256;

// Calls `parse` with each piece of the markup of `html`, of about
// `pieceSize` bytes, and `last` set on the last one.
void feedMarkup(std::string_view html, std::size_t pieceSize,
                const std::function<void(std::string_view piece, bool last)>& parse);

}  // namespace trevasse::mailstore
