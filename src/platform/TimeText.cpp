#include "platform/TimeText.h"

#include <ctime>

namespace trevasse::platform {
namespace {

// localtime_r fills the caller's own struct, so no result is shared between calls.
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
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  return std::string(text, length);
}

std::string timeText(const std::optional<std::chrono::system_clock::time_point>& time,
                     const std::string& asWritten) {
  return time ? timeText(time) : asWritten;
}

bool timeTextShows(std::int64_t secondsSince1970) {
  constexpr long long kFirstShownYear = 1950;
  constexpr long long kLastShownYear = 2049;
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "a time_t holds every moment");
  const std::time_t seconds = secondsSince1970;
  std::tm local{};
  // A moment whose year an int cannot count has no local time at all.
  if (localtime_r(&seconds, &local) == nullptr) return false;
  const long long year = local.tm_year + 1900LL;
  return year >= kFirstShownYear && year <= kLastShownYear;
}

std::string dayText(std::chrono::system_clock::time_point time) {
  std::tm local{};
  if (!localTime(time, local)) return {};
  char text[32] = "";
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, length);
}

std::string clockText(std::chrono::system_clock::time_point time,
                      std::chrono::system_clock::time_point now, ClockPrecision precision) {
  std::tm local{};
  const std::string day = dayText(time);
  const std::string today = dayText(now);
  if (day.empty() || today.empty() || !localTime(time, local)) return {};
  char clock[16] = "";
  const std::size_t length = std::strftime(
      clock, sizeof clock, precision == ClockPrecision::Seconds ? "%H:%M:%S" : "%H:%M", &local);
  const std::string timeOfDay(clock, length);
  // Days are compared by local date, not by elapsed time: 23:59 seen at 00:01 already carries its
  // date.
  return day == today ? timeOfDay : day + " " + timeOfDay;
}

}  // namespace trevasse::platform
