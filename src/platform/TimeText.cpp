#include "platform/TimeText.h"

#include <ctime>

namespace trevasse::platform {
namespace {

bool localTime(std::chrono::system_clock::time_point time, std::tm& local) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  return localtime_r(&seconds, &local) != nullptr;
}

}  // namespace

std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time) {
  std::tm local{};
  if (!time || !localTime(*time, local)) return {};
  // The locale's own date and its own time of day, as a desktop shows them;
  // a locale that writes the year with two digits is the person's choice.
  char text[128] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  const std::size_t length = std::strftime(text, sizeof text, "%x %X", &local);
#pragma GCC diagnostic pop
  return std::string(text, length);
}

std::string clockText(std::chrono::system_clock::time_point time,
                      std::chrono::system_clock::time_point now, ClockPrecision precision) {
  std::tm local{};
  std::tm localToday{};
  if (!localTime(time, local) || !localTime(now, localToday)) return {};
  const bool sameDay = local.tm_year == localToday.tm_year && local.tm_yday == localToday.tm_yday;
  const bool seconds = precision == ClockPrecision::Seconds;
  char text[64] = "";
  const std::size_t length =
      std::strftime(text, sizeof text,
                    sameDay ? (seconds ? "%H:%M:%S" : "%H:%M")
                            : (seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M"),
                    &local);
  return std::string(text, length);
}

}  // namespace trevasse::platform
