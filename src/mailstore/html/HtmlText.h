#pragma once

// The text of an HTML mail body, read by Qt's rich-text document. This
// header sees neither Qt nor GLib, so the mail parser (GMime) and the Qt
// code never meet in one translation unit.

#include <string>
#include <string_view>

namespace trevasse::mailstore {

// The plain text of an HTML document (UTF-8 in, UTF-8 out), as a reader sees
// it: entities decoded, each paragraph, heading, table cell and list item on
// lines of its own (list items after their bullet or number), a blank line
// where paragraphs stand apart, a <br> a line break; <head>, <style> and
// <script> and the tags themselves dropped.
//
// Nothing the document refers to is loaded (no style sheet, image or file),
// and elements nested deeper than a reader could follow are flattened before
// Qt sees them, so that the time taken grows with the length of the text.
std::string plainTextOfHtml(std::string_view html);

// How deep elements may nest before the ones further in are flattened.
inline constexpr int kMaxHtmlNesting = 64;

}  // namespace trevasse::mailstore
