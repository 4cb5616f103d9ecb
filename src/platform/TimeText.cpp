#include "platform/TimeText.h"

#include <ctime>

namespace trevasse::platform {

std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return {};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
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
                      std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const std::time_t today = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  std::tm localToday{};
  if (localtime_r(&seconds, &local) == nullptr || localtime_r(&today, &localToday) == nullptr)
    return {};
  const bool sameDay = local.tm_year == localToday.tm_year && local.tm_yday == localToday.tm_yday;
  char text[64] = "";
  const std::size_t length =
      std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &local);
  return std::string(text, length);
}

}  // namespace trevasse::platform
