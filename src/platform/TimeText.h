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

// A moment of the station's own day as its status and log tell it: the time
// of day in local time ("08:12"), with the date before it ("2026-12-19
// 08:12") when it is not the day of `now`.
std::string clockText(std::chrono::system_clock::time_point time,
                      std::chrono::system_clock::time_point now);

// The time of day alone in local time, hours, minutes and seconds ("14:05:09"),
// for what the station will do later today.
std::string preciseClockText(std::chrono::system_clock::time_point time);

}  // namespace trevasse::platform
