/*
 * Turns a list of fields into one line of text and splits such lines back into fields. Writing
 * escapes each field before the tabs go in; reading cuts at newlines, then at tabs, and unescapes
 * last, so a tab inside a field is never taken for a separator. No state is kept between calls.
 */
#include "base/RecordField.h"

namespace trevasse::base {
namespace {

constexpr std::string_view kEnd = "end";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' that no two hex digits follow can only come from a damaged file; it
// is kept as it stands, so the rest of the field still reads.
std::string unescapedField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = high >= 0 && i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits, and the loop's own step skips the '%': "%09" gives 0 * 16 + 9, a
      // tab.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(unescapedField(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

std::string escapedField(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the < 0x20 test and index
    // kHex out of range; as unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string recordLine(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (const std::string_view field : fields) {
    out += escapedField(field);
    out += '\t';
  }
  out += kEnd;
  out += '\n';
  return out;
}

std::size_t forEachRecord(
    std::string_view content,
    const std::function<void(std::optional<std::vector<std::string>> fields)>& each) {
  std::size_t start = 0;
  for (std::size_t end = content.find('\n'); end != std::string_view::npos;
       end = content.find('\n', start)) {
    std::vector<std::string> fields = fieldsOf(content.substr(start, end - start));
    // Moved on before the check, since the `continue` for a damaged line would otherwise find the
    // same newline forever.
    start = end + 1;
    if (fields.empty() || fields.back() != kEnd) {
      each(std::nullopt);
      continue;
    }
    fields.pop_back();
    each(std::move(fields));
  }
  // For "a\tend\nb" this is 6, the index of "b".
  return start;
}

}  // namespace trevasse::base
