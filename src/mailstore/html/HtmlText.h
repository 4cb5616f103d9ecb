#pragma once

// The text of an HTML mail body, read by libxml2's streaming HTML parser.
// This header includes nothing of libxml2, so that the mail parser and the
// rest of the program build without it.

#include <string>
#include <string_view>

namespace trevasse::mailstore {

// The plain text of an HTML document (UTF-8 in, UTF-8 out), as a reader sees
// it: entities decoded, each paragraph, heading, table cell and list item on
// lines of its own (list items after their bullet or number), a blank line
// where paragraphs stand apart, a <br> a line break; <head>, <style> and
// <script> and the tags themselves dropped. Bytes that are not UTF-8 read as
// U+FFFD.
//
// Nothing the document refers to is loaded (no style sheet, image or file).
// The time taken grows with the length of the document, and the memory with
// the length of the text, whatever the markup: the parser builds no
// document tree and is handed the document a piece at a time.
std::string plainTextOfHtml(std::string_view html);

}  // namespace trevasse::mailstore
