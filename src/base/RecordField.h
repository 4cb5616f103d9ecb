#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevasse::base {

// Line-based record files (the journal, the crash records): one record a
// line, its fields separated by tabs, then the field "end" and a newline. A
// line that a crash or a full disk cut short lacks that last field (or its
// newline) and is no record.

// A field may hold anything, tabs and line breaks included, so the
// separators, every other control character and the escape character itself
// are written as %XX.
std::string escapedField(std::string_view text);

// The line of a record of these fields.
std::string recordLine(std::initializer_list<std::string_view> fields);

// Calls `each` for every line of `content` that ends in a newline, in order:
// with the record's fields (unescaped, without "end"), or with nothing for a
// line that is no whole record. Returns where the text after the last
// newline begins: before content.size(), a torn last line stands there.
std::size_t forEachRecord(
    std::string_view content,
    const std::function<void(std::optional<std::vector<std::string>> fields)>& each);

}  // namespace trevasse::base
