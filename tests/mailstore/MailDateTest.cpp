/*
 * Checks how the text of a mail's date becomes seconds since 1970 in UTC, and how such seconds
 * become a time point of limited range. The first test compares a table of spellings with
 * mailDateSeconds; the second feeds its results for far-off years to clampedTimePoint.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "mailstore/MailDate.h"

namespace trevasse::mailstore {
namespace {

// An empty optional means the text is refused, which differs from 0, the valid result for 1
// January 1970.
struct Dated {
  const char* text;
  std::optional<std::int64_t> seconds;
};

TEST(MailDate, ReadsTheFormsOfTheMailRfcs) {
  constexpr std::int64_t kNoon = 1699963200;  // Tue, 14 Nov 2023 12:00:00 UTC
  // The zone offset is subtracted: 13:30 at +0130 is 12:00 UTC, and 07:00 EST, five hours behind,
  // is 12:00 too. Two-digit years up to 49 count from 2000 and from 50 on from 1900; three-digit
  // ones add 1900, so 123 is 2023.
  const Dated cases[] = {
      {"Tue, 14 Nov 2023 12:00:00 +0000", kNoon},
      {"14 Nov 2023 12:00 +0000", kNoon},  // no day name, no seconds
      {"Tue, 14 Nov 2023 13:30:00 +0130", kNoon},
      {"tue, 14 nov 2023 07:00:00 est", kNoon},  // names in any letter case
      {"Tue, 14 Nov 2023 08:00:00 EDT", kNoon},
      {"Tue, 14 Nov 2023 04:00:00 pst", kNoon},
      {"Tue, 14 Nov 2023 12:00:00 UT", kNoon},
      {"Tue, 14 Nov 2023 12:00:00 gmt", kNoon},
      {"Tue, 14 Nov 2023 12:00:00 Z", kNoon},
      {"Tue, 14 Nov 2023 12:00:00 A", kNoon},     // a military letter is UTC
      {"Tue, 14 Nov 2023 12:00:00", kNoon},       // no zone at all
      {"Tue, 14 Nov 23 12:00:00 +0000", kNoon},   // two-digit years
      {"Tue, 14 Nov 123 12:00:00 +0000", kNoon},  // three-digit years
      {"(sent) Tue,(day) 14 (d) Nov (m) 2023 (y) 12 : 00 : 00 (hms) +0000 (UTC)", kNoon},
      {"Tue, 14 Nov 2023\r\n 12:00:00 +0000", kNoon},  // folded
      {"Tue, 14 Nov 2023 12:00:00 +0000 GMT", kNoon},
      {"Tue, 14 Nov 2023 11:59:60 +0000", kNoon - 1},  // a leap second
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Fri, 31 Dec 1999 23:59:59 -0000", 946684799},
      {"1 Jan 49 00:00 +0000", 2493072000},  // 2049
      {"1 Jan 50 00:00 +0000", -631152000},  // 1950
      {"Sat, 1 Jan 3000 00:00:00 +0000", 32503680000},
      {"not a date", std::nullopt},
      {"", std::nullopt},
      {"32 Nov 2023 12:00 +0000", std::nullopt},
      {"14 Foo 2023 12:00 +0000", std::nullopt},
      {"14 Nov 2023 25:00 +0000", std::nullopt},
      {"14 Nov 2023 12:00 +00", std::nullopt},
      {"Tue, 14 Nov 2023 12:00:00 XYZT", std::nullopt},
  };
  for (const Dated& c : cases) EXPECT_EQ(mailDateSeconds(c.text), c.seconds) << c.text;
}

TEST(MailDate, ATimeBeyondTheClockIsHeldAtItsEndsNotWrapped) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto since = [](model::TimePoint time) {
    return duration_cast<seconds>(time.time_since_epoch()).count();
  };
  EXPECT_EQ(since(clampedTimePoint(1700000000)), 1700000000);
  // Dereferenced unchecked, so these dates must be ones that mailDateSeconds accepts.
  const std::int64_t year3000 = *mailDateSeconds("1 Jan 3000 00:00 +0000");
  const std::int64_t year1500 = *mailDateSeconds("1 Jan 1500 00:00 +0000");
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so 1 January
  // 2262 and 1678 lie just inside it. A clamped time must fall beyond them, not merely have the
  // right sign.
  EXPECT_GT(since(clampedTimePoint(year3000)),
            since(clampedTimePoint(*mailDateSeconds("1 Jan 2262 00:00 +0000"))));
  EXPECT_LT(since(clampedTimePoint(year1500)),
            since(clampedTimePoint(*mailDateSeconds("1 Jan 1678 00:00 +0000"))));
  EXPECT_GT(since(clampedTimePoint(year3000)), 0) << "not wrapped into the past";
  EXPECT_LT(since(clampedTimePoint(year1500)), 0) << "not wrapped into the future";
  // Converting this many seconds to a finer unit would overflow, so the limit has to be applied
  // before the conversion.
  EXPECT_GT(since(clampedTimePoint(std::numeric_limits<std::int64_t>::max())), 0);
}

}  // namespace
}  // namespace trevasse::mailstore
