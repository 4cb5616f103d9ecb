#pragma once

#include <sys/types.h>

#include <optional>
#include <system_error>

namespace trevasse::base {

// waitpid(2) for one child: its wait status once it has ended. With WNOHANG
// in `options`, nothing while it still runs; nothing, with `error` set, when
// the wait fails.
std::optional<int> waitForChild(pid_t child, int options, std::error_code& error);

}  // namespace trevasse::base
