/*
 * Thins out the log lines of a failure that repeats. A place has an entry in places_ from its
 * first failure until its recovery, so an entry means a running outage. New or changed lines are
 * written at once, repeats at most hourly with a count.
 */
#include "platform/FailureLog.h"

#include <utility>

#include "platform/Log.h"
#include "platform/TimeText.h"

namespace trevasse::platform {
namespace {

constexpr std::chrono::hours kRepeatEvery{1};
// An outage this long is worth a word to whoever looks after the station.
constexpr std::chrono::hours kLongOutage{1};

}  // namespace

FailureLog::FailureLog(Clock clock, Writer write)
    : clock_(std::move(clock)), write_(std::move(write)) {}

void FailureLog::write(const std::string& line) const {
  if (write_) {
    write_(line);
  } else {
    logLine(line);
  }
}

void FailureLog::failed(const std::string& place, const std::string& line) {
  const auto now = clock_();
  auto [entry, isNew] = places_.try_emplace(place);
  Outage& outage = entry->second;
  if (isNew) outage.began = now;
  // Checked only when a failure comes in; toldLong keeps it to one call per outage.
  if (longOutage_ && !outage.toldLong && now - outage.began >= kLongOutage) {
    outage.toldLong = true;
    longOutage_(place, line, outage.began);
  }
  if (isNew || outage.line != line) {
    // A changed text restarts the count and its start time, but not began, which spans the whole
    // outage.
    outage.line = line;
    outage.lineSince = now;
    outage.written = now;
    outage.times = 1;
    write(line);
    return;
  }
  ++outage.times;
  // With the same failure every 10 minutes, the seventh comes an hour after the first and is
  // written with "7 times".
  if (now - outage.written < kRepeatEvery) return;
  outage.written = now;
  write(line + " (still, " + std::to_string(outage.times) + " times since " +
        clockText(outage.lineSince, now) + ")");
}

bool FailureLog::recovered(const std::string& place, const std::string& line) {
  const auto found = places_.find(place);
  if (found == places_.end()) return false;
  const auto lasted =
      std::chrono::duration_cast<std::chrono::seconds>(clock_() - found->second.began);
  // Erasing invalidates found, so the duration is taken first; the next failure here starts a new
  // outage.
  places_.erase(found);
  write(line + " after " + durationText(lasted));
  return true;
}

std::string failureHead(const std::string& text) {
  const std::size_t first = text.find(": ");
  if (first == std::string::npos) return text;
  const std::size_t second = text.find(": ", first + 2);
  // "save: /a/b: denied" gives "save: /a/b"; with fewer than two separators the text stays whole.
  return second == std::string::npos ? text : text.substr(0, second);
}

std::string durationText(std::chrono::seconds span) {
  // A clock set back counts as 0. Units are cut, not rounded: 3599 s gives "59 min".
  const long long seconds = span.count() < 0 ? 0 : span.count();
  if (seconds < 60) return std::to_string(seconds) + " s";
  const long long minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  const long long hours = minutes / 60;
  if (hours < 24) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
  return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
}

}  // namespace trevasse::platform
