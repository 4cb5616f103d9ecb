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

}  // namespace trevasse::platform
