#pragma once

#include <cerrno>

namespace trevasse::base {

// Makes a system call until a signal no longer interrupts it: the one place
// where EINTR is handled. `call` returns what the system call returns, a
// negative value with errno set on failure.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace trevasse::base
