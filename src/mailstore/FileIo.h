#pragma once

#include <string>
#include <string_view>

namespace trevasse::mailstore {

// The rest of an open file appended to `into`; 0, or the errno of the failure.
// The descriptor stays open.
int readAll(int fd, std::string& into);

// All of `bytes` written to an open file; 0, or the errno of the failure.
int writeAll(int fd, std::string_view bytes);

}  // namespace trevasse::mailstore
