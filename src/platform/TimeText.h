#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace trevasse::platform {

// The one way a message's time becomes text, for the window's fields and the
// mail page alike: the date and the time of day in local time, written the way
// the process's locale writes them (LC_TIME). A message without that time
// gives an empty text.
std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time);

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
