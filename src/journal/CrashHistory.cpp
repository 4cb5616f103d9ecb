/*
 * Keeps a per-message tally of crashes in memory, backed by an append-only record file that the
 * crash handler writes to through the same descriptor. load() replays the file into the tally and
 * then registers the descriptor; lines the handler adds later are counted only at the next load().
 * The queries read the tally alone, while markTold() appends a line and forget() rewrites the
 * file.
 */
#include "journal/CrashHistory.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/CrashRecord.h"
#include "base/FileCalls.h"
#include "base/RecordField.h"
#include "base/WholeFile.h"
#include "platform/AtomicFile.h"

namespace trevasse::journal {
namespace {

// The records of the file (base/RecordField.h):
//   crash IDENTITY SIGNAL   written by the crash handler
//   aside IDENTITY          its setting aside has been told
constexpr std::string_view kCrash = "crash";
constexpr std::string_view kAside = "aside";

std::string signalText(int signal) {
  const char* name = signal > 0 ? ::strsignal(signal) : nullptr;
  std::string text = "signal " + std::to_string(signal);
  if (name != nullptr) text += std::string(", ") + name;
  return text;
}

}  // namespace

std::filesystem::path CrashHistory::fileNextTo(const std::filesystem::path& journalFile) {
  return journalFile.parent_path() / "crashes";
}

CrashHistory::CrashHistory(std::filesystem::path file) : file_(std::move(file)) {}

// The handler holds only the descriptor's number, so it is told to stop before fd_ closes;
// otherwise a later crash could write into whatever file got that number next.
CrashHistory::~CrashHistory() {
  if (fd_) base::recordCrashesTo(-1);
}

base::Outcome CrashHistory::load() {
  std::string content;
  if (const std::error_code error = base::readWholeFile(file_, content, O_NOFOLLOW);
      error && error != std::errc::no_such_file_or_directory) {
    return base::Outcome::transient("crashes: " + file_.string() + ": " + error.message() +
                                    "; crashes are not recorded");
  }
  // Cleared only after a successful read, so that a repeated load() does not count the same lines
  // twice.
  entries_.clear();
  const std::size_t wholeLines =
      base::forEachRecord(content, [this](std::optional<std::vector<std::string>> fields) {
        if (!fields) return;
        // A crash outside any message's work blames nobody.
        if (fields->size() == 3 && (*fields)[0] == kCrash && !(*fields)[1].empty()) {
          Entry& entry = entries_[(*fields)[1]];
          ++entry.crashes;
          // The lines are in order of writing, so the last one read wins; text that is no number
          // gives 0, which signalText() shows without a name.
          entry.lastSignal = std::atoi((*fields)[2].c_str());
        } else if (fields->size() == 2 && (*fields)[0] == kAside) {
          entries_[(*fields)[1]].told = true;
        }
      });
  // A torn last line must not run into the next one.
  if (wholeLines < content.size()) {
    // The newline has to go through fd_, which is not open yet on a first load.
    if (base::Outcome opened = openForAppend(); opened.failed()) return opened;
    append("\n");
  }
  return openForAppend();
}

base::Outcome CrashHistory::openForAppend() {
  if (!fd_) {
    std::error_code folderError;
    std::filesystem::create_directories(file_.parent_path(), folderError);
    std::error_code error;
    fd_ =
        base::openFile(file_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, error, 0600);
    if (error) {
      base::recordCrashesTo(-1);
      return base::Outcome::transient("crashes: " + file_.string() + ": " + error.message() +
                                      "; crashes are not recorded");
    }
  }
  // Registered also when fd_ was open already, so the call at the end of load() is harmless after
  // a torn line was closed off.
  base::recordCrashesTo(fd_.get());
  return base::Outcome::done();
}

void CrashHistory::append(const std::string& line) {
  if (fd_) (void)base::writeAll(fd_.get(), line);
}

int CrashHistory::crashes(const std::string& identity) const {
  const auto found = entries_.find(identity);
  return found != entries_.end() ? found->second.crashes : 0;
}

std::string CrashHistory::reason(const std::string& identity) const {
  const auto found = entries_.find(identity);
  if (found == entries_.end()) return {};
  return "the station crashed " + std::to_string(found->second.crashes) +
         " times while working on it (the last time on " + signalText(found->second.lastSignal) +
         "); set aside for good, not read again";
}

bool CrashHistory::told(const std::string& identity) const {
  const auto found = entries_.find(identity);
  return found != entries_.end() && found->second.told;
}

void CrashHistory::markTold(const std::string& identity) {
  Entry& entry = entries_[identity];
  if (entry.told) return;
  // Set before the write, whose result is ignored: if the line is lost, this run still counts it
  // as told, but a later start does not.
  entry.told = true;
  append(base::recordLine({kAside, identity}));
}

void CrashHistory::forget(const std::string& identity) {
  if (entries_.erase(identity) == 0) return;
  std::string kept;
  for (const auto& [name, entry] : entries_) {
    const std::string signal = std::to_string(entry.lastSignal);
    // An entry with 2 crashes, last on signal 11, becomes two lines with signal 11: the count
    // survives, the earlier signals do not.
    for (int crash = 0; crash < entry.crashes; ++crash)
      kept += base::recordLine({kCrash, name, signal});
    if (entry.told) kept += base::recordLine({kAside, name});
  }
  // The handler goes on with the new file; until then it writes to the old.
  if (platform::writeFileAtomically(file_, kept, 0600)) return;
  // The old descriptor stays open until the handler has the new one, and is put back if the
  // reopening fails.
  base::UniqueFd old = std::move(fd_);
  if (openForAppend().failed()) {
    fd_ = std::move(old);
    base::recordCrashesTo(fd_.get());
  }
}

}  // namespace trevasse::journal
