#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/FilePrinter.h"

namespace trevasse::handling {

// The pages the station may send to the printer in one local day, as
// [Printout] DailyPages sets it (0: no cap). Whoever can send mail to the
// station chooses what it prints; the cap keeps a flood of ordinary mail from
// emptying the paper trays. Faxes go first: they print and count also past
// the cap, while an ordinary mail's page waits for the next day.
//
// Every page sent counts, also those of a job that is printed again. The
// count is kept in a small file next to the journal, rewritten whole at every
// job (a reader sees the old count or the new one), so a restart goes on
// where the day stands. A file that cannot be read or written leaves the
// count in memory: it never stops a fax.
class PageBudget {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // "pages-today", in the journal's folder.
  static std::filesystem::path fileNextTo(const std::filesystem::path& journalFile);

  // `limits` is read at every question, so it may be filled in after the
  // budget is made (the settings are read at load).
  PageBudget(std::filesystem::path file, const platform::PrintoutLimits& limits,
             Clock clock = std::chrono::system_clock::now);
  PageBudget(std::filesystem::path file, platform::PrintoutLimits&& limits,
             Clock clock = {}) = delete;

  // Why an ordinary mail must wait, once today's pages are all printed:
  // "print: the 2,000 pages of today are printed (DailyPages in [Printout]);
  // the mail waits until tomorrow". Nothing while pages are left.
  [[nodiscard]] std::optional<std::string> spent();

  // Adds the pages of a job the print system accepted (one where the printer
  // could not tell); a refused one adds nothing.
  void count(const platform::PrintResult& result);

  // The pages sent today so far.
  [[nodiscard]] int today();

 private:
  // Moves to the day the clock says, starting it at 0 when it is a new one.
  void catchUp();
  void load();
  void store();

  std::filesystem::path file_;
  const platform::PrintoutLimits& limits_;
  Clock clock_;
  bool loaded_ = false;
  std::string day_;  // "2026-12-20", the local day the count is of
  int pages_ = 0;
};

}  // namespace trevasse::handling
