#pragma once

#include <chrono>
#include <optional>

namespace trevasse::base {

// When the station may try a log-on again after the server refused one.
//
// A refused password tried at every tick would lock the account (a
// directory service counts failed log-ins) or get the station's address
// banned, so after the first refusal the next try waits the base pause, and
// each further refusal doubles the pause, up to an hour; a successful log-on
// starts afresh. Failures that are not refusals (the server is not there)
// do not count: they are tried again at the next tick.
class LogonBackoff {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kLongestPause{3600};

  // Notes a refusal at `now`; returns the time of the next try.
  Clock::time_point refused(Clock::time_point now, std::chrono::seconds base);
  // A log-on went through: the next refusal waits the base pause again.
  void succeeded();

  // Whether a log-on may be tried at `now`: always, unless a refusal's
  // pause is still running.
  [[nodiscard]] bool allows(Clock::time_point now) const;

  // The pause after the `refusal`-th refusal in a row (counting from 1).
  [[nodiscard]] static std::chrono::seconds pauseAfter(int refusal, std::chrono::seconds base);

 private:
  int refusals_ = 0;
  std::optional<Clock::time_point> nextTry_;
};

}  // namespace trevasse::base
