#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/StationView.h"

namespace trevasse::platform {

// What kind of message a summary counts: the word it is counted with.
enum class CountedKind { Fax, Mail, Message };

// A message whose print job waits on a printer that someone has to see to.
struct PrinterHold {
  CountedKind kind = CountedKind::Fax;
  std::string queue{};   // empty: the printer is not known
  std::string reason{};  // the printer's reason in words ("out of paper")
};

// A message left unread because one of its steps failed for good.
struct FailedForGood {
  CountedKind kind = CountedKind::Message;
  std::string what{};  // what became of it: "not printable", "not forwarded"
};

// What stands once a check is over, as one line for the permanent part of the
// status bar: the time of the last completed check, the copies waiting in the
// Outbox, the messages waiting on a printer, and those left unread because a
// step failed for good:
//   "08:35 · 1 copy waiting since 08:12 · 1 fax waiting on Front-Desk: out of
//   paper · 1 fax not printable"
// The status text says what the station does now; this part says what is
// still wrong after it, so a problem does not vanish behind "Ready".
//
// The scan feeds it: beginScan(), each unread message it comes to (seen()),
// what its handlers met (held(), failedForGood(), settled()), and
// checkCompleted() at the end, which shows the line when it changed. Holds
// are counted afresh at every check; a failure for good stays until its
// message is settled or no longer unread.
// What a summary line says beyond the time of the check it begins with
// ("1 copy waiting since 08:12" of "08:35 · 1 copy waiting since 08:12"):
// the part that matters when the line changes, since the time changes every
// minute by itself.
std::string_view standingPart(std::string_view line);

class StatusSummary {
 public:
  explicit StatusSummary(StatusBar& part) : part_(part) {}

  void beginScan();
  void seen(const std::string& identity) {
    // Only what the summary holds needs to be known as still there; every
    // other unread message would only cost an entry at every check.
    if (failed_.contains(identity)) seenThisScan_.insert(identity);
  }
  void held(const std::string& identity, PrinterHold hold);
  void failedForGood(const std::string& identity, FailedForGood failure);
  // The message has been handled in full.
  void settled(const std::string& identity);
  // A check that walked the whole Inbox ended at `when`, with `copies`
  // waiting in the Outbox, the oldest since `copiesSince`: shows the line.
  void checkCompleted(std::chrono::system_clock::time_point when, int copies,
                      std::optional<std::chrono::system_clock::time_point> copiesSince);

  [[nodiscard]] std::string text(std::chrono::system_clock::time_point now) const;

 private:
  StatusBar& part_;
  std::optional<std::chrono::system_clock::time_point> lastCheck_;
  int copies_ = 0;
  std::optional<std::chrono::system_clock::time_point> copiesSince_;
  std::map<std::string, PrinterHold> held_;
  std::map<std::string, PrinterHold> heldThisScan_;
  std::map<std::string, FailedForGood> failed_;
  std::set<std::string> seenThisScan_;
};

}  // namespace trevasse::platform
