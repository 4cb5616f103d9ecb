#include "platform/StatusSummary.h"

#include <cstring>
#include <tuple>
#include <vector>

#include "platform/TimeText.h"

namespace trevasse::platform {
namespace {

constexpr const char* kSeparator = " · ";

std::string counted(long long count, CountedKind kind) {
  const bool one = count == 1;
  const char* word = "";
  switch (kind) {
    case CountedKind::Fax:
      word = one ? "fax" : "faxes";
      break;
    case CountedKind::Mail:
      word = one ? "mail" : "mails";
      break;
    case CountedKind::Message:
      word = one ? "message" : "messages";
      break;
  }
  return std::to_string(count) + " " + word;
}

// Counts the entries that say the same, faxes first, in the order of what
// they say, so that the line does not change while nothing changes.
template <typename Entry, typename Key, typename Describe>
void appendGroups(std::string& line, const std::map<std::string, Entry>& entries, Key key,
                  Describe describe) {
  std::map<decltype(key(std::declval<const Entry&>())), std::pair<long long, const Entry*>> groups;
  for (const auto& [identity, entry] : entries) {
    auto& group = groups[key(entry)];
    ++group.first;
    group.second = &entry;
  }
  for (const auto& [groupKey, group] : groups) {
    line += kSeparator;
    line += describe(group.first, *group.second);
  }
}

}  // namespace

std::string_view standingPart(std::string_view line) {
  const std::size_t separator = line.find(kSeparator);
  return separator == std::string_view::npos ? std::string_view()
                                             : line.substr(separator + std::strlen(kSeparator));
}

void StatusSummary::beginScan() {
  heldThisScan_.clear();
  seenThisScan_.clear();
}

void StatusSummary::held(const std::string& identity, PrinterHold hold) {
  // A fax whose attachments wait on one printer is one fax waiting.
  heldThisScan_.try_emplace(identity, std::move(hold));
}

void StatusSummary::failedForGood(const std::string& identity, FailedForGood failure) {
  // It failed in this check, so it is there.
  seenThisScan_.insert(identity);
  failed_.try_emplace(identity, std::move(failure));
}

void StatusSummary::settled(const std::string& identity) {
  failed_.erase(identity);
  heldThisScan_.erase(identity);
}

void StatusSummary::checkCompleted(
    std::chrono::system_clock::time_point when, int copies,
    std::optional<std::chrono::system_clock::time_point> copiesSince) {
  lastCheck_ = when;
  copies_ = copies;
  copiesSince_ = copiesSince;
  held_ = std::move(heldThisScan_);
  heldThisScan_.clear();
  // A message that someone read, or removed, is no longer left unread.
  std::erase_if(failed_, [&](const auto& entry) { return !seenThisScan_.contains(entry.first); });
  // The one place that tells whether the line changed: the part, and the
  // status file behind it, paint and write whatever they are given.
  const std::string line = text(when);
  if (part_.text() != line) part_.setText(line);
}

std::string StatusSummary::text(std::chrono::system_clock::time_point now) const {
  std::string line = lastCheck_ ? clockText(*lastCheck_, now) : "no check yet";
  if (copies_ > 0) {
    line += kSeparator;
    line += std::to_string(copies_) + (copies_ == 1 ? " copy" : " copies") + " waiting";
    if (copiesSince_) line += " since " + clockText(*copiesSince_, now);
  }
  appendGroups(
      line, held_,
      [](const PrinterHold& hold) { return std::tuple(hold.kind, hold.queue, hold.reason); },
      [](long long count, const PrinterHold& hold) {
        std::string text = counted(count, hold.kind) + " waiting on " +
                           (hold.queue.empty() ? "the printer" : hold.queue);
        if (!hold.reason.empty()) text += ": " + hold.reason;
        return text;
      });
  appendGroups(
      line, failed_,
      [](const FailedForGood& failure) { return std::tuple(failure.kind, failure.what); },
      [](long long count, const FailedForGood& failure) {
        return counted(count, failure.kind) + " " + failure.what;
      });
  return line;
}

}  // namespace trevasse::platform
