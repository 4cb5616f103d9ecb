#pragma once

#include <string_view>

namespace trevasse::platform {

// Writes one line to standard error, prefixed with the time and "trevasse:".
// Control characters in the text are escaped, so that whatever a sender put
// into a subject or a name stays on its one line. Never pass a credential.
void logLine(std::string_view text);

}  // namespace trevasse::platform
