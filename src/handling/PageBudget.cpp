/*
 * Keeps a running count of the day's printed pages and tells when the configured cap is reached.
 * Asking and counting both go through catchUp(), which loads the stored count on first use and
 * restarts it when the day changes. Only count() writes the file.
 */
#include "handling/PageBudget.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/TimeText.h"

namespace trevasse::handling {
std::filesystem::path PageBudget::fileNextTo(const std::filesystem::path& journalFile) {
  return journalFile.parent_path() / "pages-today";
}

PageBudget::PageBudget(std::filesystem::path file, const platform::PrintoutLimits& limits,
                       Clock clock)
    : file_(std::move(file)), limits_(limits), clock_(std::move(clock)) {}

std::optional<std::string> PageBudget::spent() {
  const int cap = limits_.dailyPages;
  // A cap of 0 or less means no limit. Only pages already counted matter: with a cap of 50, a
  // count of 49 still lets a job of 10 pages through, ending at 59.
  if (cap <= 0 || today() < cap) return std::nullopt;
  return "print: the " + platform::countedText(static_cast<std::uint64_t>(cap)) +
         (cap == 1 ? " page" : " pages") +
         " of today are printed (DailyPages in [Printout]); the mail waits until tomorrow";
}

void PageBudget::count(const platform::PrintResult& result) {
  if (!result.accepted()) return;
  catchUp();
  // An accepted job that reports no pages counts as one.
  pages_ += std::max(result.pages, 1);
  store();
}

int PageBudget::today() {
  catchUp();
  return pages_;
}

void PageBudget::catchUp() {
  if (!loaded_) load();
  const std::string now = platform::dayText(clock_());
  if (now == day_) return;
  day_ = now;
  pages_ = 0;
}

// The file holds one line: the day and its count ("2026-12-20 1433"). One
// that is missing or damaged starts the day at 0.
void PageBudget::load() {
  loaded_ = true;
  std::ifstream in(file_);
  std::string day;
  int pages = 0;
  // Both values must parse before either field is set, so a damaged line leaves no half-loaded
  // state.
  if (in >> day >> pages && pages >= 0) {
    day_ = day;
    pages_ = pages;
  }
}

void PageBudget::store() {
  const std::string line = day_ + " " + std::to_string(pages_) + "\n";
  if (const std::error_code error = platform::writeFileAtomically(file_, line)) {
    platform::logLine("print: the count of today's pages cannot be kept in " + file_.string() +
                      ": " + error.message());
  }
}

}  // namespace trevasse::handling
