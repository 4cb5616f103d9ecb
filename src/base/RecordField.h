#pragma once

#include <string>
#include <string_view>

namespace trevasse::base {

// A field of a line-based record file (the journal, the crash records): it
// may hold anything, tabs and line breaks included, so the separators, every
// other control character and the escape character itself are written as
// %XX. platform::hexEscapesDecoded(field, '%') reads it back.
std::string escapedField(std::string_view text);

}  // namespace trevasse::base
