#pragma once

// Waiting on a condition that another process brings about (a server that
// stores a message, a print queue that writes a file, a program that writes
// its start line). The deadline only keeps a hung test from hanging the run;
// it is never what a test checks.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace trevasse::testing {

// What waitFor throws when the deadline passes, so that a caller can add
// what it knows about the cause (a server's log, say) and let anything else
// the condition throws pass unchanged.
class WaitedInVain : public std::runtime_error {
 public:
  explicit WaitedInVain(const std::string& what)
      : std::runtime_error("waited in vain for " + what) {}
};

inline void waitFor(const std::function<bool()>& condition, const std::string& what,
                    std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) throw WaitedInVain(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace trevasse::testing
