#include "base/LogonBackoff.h"

#include <algorithm>

namespace trevasse::base {

std::chrono::seconds LogonBackoff::pauseAfter(int refusal, std::chrono::seconds base) {
  base = std::max(base, std::chrono::seconds(1));
  // A base set longer than the usual longest pause is the profile's wish,
  // and is kept.
  const std::chrono::seconds longest = std::max(base, kLongestPause);
  std::chrono::seconds pause = base;
  for (int i = 1; i < refusal && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

LogonBackoff::Clock::time_point LogonBackoff::refused(Clock::time_point now,
                                                      std::chrono::seconds base) {
  ++refusals_;
  nextTry_ = now + pauseAfter(refusals_, base);
  return *nextTry_;
}

void LogonBackoff::succeeded() {
  refusals_ = 0;
  nextTry_.reset();
}

bool LogonBackoff::allows(Clock::time_point now) const { return !nextTry_ || now >= *nextTry_; }

}  // namespace trevasse::base
