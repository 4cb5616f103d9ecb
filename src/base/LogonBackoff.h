#pragma once

#include <chrono>
#include <optional>

namespace trevasse::base {

// When the station may try a log-on again after one failed in a way that
// trying at every tick cannot mend.
//
// A refused password tried at every tick would lock the account (a
// directory service counts failed log-ins) or get the station's address
// banned, and a token endpoint asked at every tick of four seconds sees 900
// requests an hour. So after the first failure the next try waits the base
// pause, and each further failure doubles the pause, up to an hour; a try
// that went through starts afresh. The caller decides what counts: the inbox
// scan counts refused log-ons only (a server that is not there is tried
// again at the next tick), the token keeper every failed refresh.
class LogonBackoff {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kLongestPause{3600};

  // Notes a failure at `now`; returns the time of the next try.
  Clock::time_point refused(Clock::time_point now, std::chrono::seconds base);
  // A try went through: the next failure waits the base pause again.
  void succeeded();

  // Whether a try may be made at `now`: always, unless a failure's pause
  // is still running.
  [[nodiscard]] bool allows(Clock::time_point now) const;
  // The time of the next try after the last failure; none after a success.
  [[nodiscard]] std::optional<Clock::time_point> nextTry() const { return nextTry_; }

  // The pause after the `refusal`-th failure in a row (counting from 1).
  [[nodiscard]] static std::chrono::seconds pauseAfter(int refusal, std::chrono::seconds base);

 private:
  int refusals_ = 0;
  std::optional<Clock::time_point> nextTry_;
};

}  // namespace trevasse::base
