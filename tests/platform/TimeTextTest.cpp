// The station's own moments as its status and log write them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>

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

// The date is the locale's, and the C locale writes its year in two digits,
// as many others do: only the years that two digits read back as, 1950 to
// 2049, are shown, told by the local year, while the clock itself would
// hold 1677 to 2262.
TEST(TimeText, ShowsTheMomentsOfTheYearsTheirTwoDigitsReadBackAs) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(timeText(std::chrono::system_clock::time_point(seconds(-631152000))),
            "01/01/50 00:00:00");
  struct Case {
    const char* what;
    std::int64_t secondsSince1970;
    bool shown;
  };
  const Case cases[] = {
      {"14 Nov 2023", 1700000000, true},
      {"the first second of 1950", -631152000, true},
      {"the last second of 1949", -631152001, false},
      {"the last second of 2049", 2524607999, true},
      {"the first second of 2050", 2524608000, false},
      {"14 Nov 3609", 51749316000, false},
      {"14 Nov 1492", -15056719200, false},
      {"beyond every year", std::numeric_limits<std::int64_t>::max(), false},
      {"before every year", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(timeTextShows(c.secondsSince1970), c.shown) << c.what;

  // 03:00 on the first day of 1950 in UTC is still 1949 five hours west.
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  EXPECT_FALSE(timeTextShows(-631141200));
  EXPECT_TRUE(timeTextShows(-631141200 + 5 * 3600));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace trevasse::platform
