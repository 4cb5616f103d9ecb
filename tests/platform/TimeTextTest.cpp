// The station's own moments as its status and log write them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "platform/TimeText.h"

namespace trevasse::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-20 23:50:05 UTC.
const std::chrono::system_clock::time_point kNow{seconds(1797810605)};

// A moment of another day carries its date, also one still to come: a log-on
// tried again after an hour's pause at ten to midnight is tomorrow's.
TEST(ClockText, GivesTheDateOnlyForAnotherDayToTheMinuteOrTheSecond) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::chrono::system_clock::time_point time;
    ClockPrecision precision;
    const char* text;
  };
  const Case cases[] = {
      {kNow, ClockPrecision::Minutes, "23:50"},
      {kNow, ClockPrecision::Seconds, "23:50:05"},
      {kNow - hours(24), ClockPrecision::Minutes, "2026-12-19 23:50"},
      {kNow + minutes(10), ClockPrecision::Seconds, "2026-12-21 00:00:05"},
      {kNow + hours(1), ClockPrecision::Seconds, "2026-12-21 00:50:05"},
  };
  for (const Case& c : cases) EXPECT_EQ(clockText(c.time, kNow, c.precision), c.text) << c.text;
}

}  // namespace
}  // namespace trevasse::platform
