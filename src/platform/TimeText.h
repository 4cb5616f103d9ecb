#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace trevasse::platform {

// The one way a message's time becomes text, for the window's fields and the
// mail page alike: the date and the time of day in local time, written the way
// the process's locale writes them (LC_TIME). A message without that time
// gives an empty text.
std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time);

// A message's time as its fields and page show it: timeText of the time
// where there is one, else the time as the message wrote it.
std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time,
                     const std::string& asWritten);

// Whether timeText writes a moment so that it reads back as that same
// moment. The date is the locale's own, and the C locale, like many others,
// writes the year in two digits: "01/01/50" stands for 1950, but just as
// well for 2050 or 2150. A reader takes two digits as the mail RFCs do, for
// 1950 to 2049, so only a moment whose local year lies in that century is
// shown right; the wider bounds of the clock (1677 to 2262) and of std::tm
// (any year an int counts) never come into it. A mail's date outside it is
// better shown as its sender wrote it.
bool timeTextShows(std::int64_t secondsSince1970);

// The local day a moment falls on, as the station keeps and compares days
// ("2026-12-20"). Empty when the moment cannot be told in local time.
std::string dayText(std::chrono::system_clock::time_point time);

// How finely clockText tells the time of day.
enum class ClockPrecision { Minutes, Seconds };

// A moment of the station's own day as its status and log tell it: the time
// of day in local time ("08:12", or "08:12:05" to the second), with the date
// before it ("2026-12-19 08:12") when it is not the day of `now`, be it
// earlier or later.
std::string clockText(std::chrono::system_clock::time_point time,
                      std::chrono::system_clock::time_point now,
                      ClockPrecision precision = ClockPrecision::Minutes);

}  // namespace trevasse::platform
