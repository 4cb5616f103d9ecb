#pragma once

// Waiting on a condition that another process brings about (a server that
// stores a message, a print queue that writes a file). The deadline only
// keeps a hung test from hanging the run; it is never what a test checks.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace trevasse::testing {

inline void waitFor(const std::function<bool()>& condition, const std::string& what,
                    std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("waited in vain for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace trevasse::testing
