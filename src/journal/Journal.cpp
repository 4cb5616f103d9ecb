#include "journal/Journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/FileCalls.h"
#include "base/RecordField.h"
#include "base/WholeFile.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace trevasse::journal {
namespace {

// The kinds of record in the file (base/RecordField.h), each its kind first.
constexpr std::string_view kDone = "done";        // done IDENTITY STEP
constexpr std::string_view kFailed = "failed";    // failed IDENTITY STEP REASON
constexpr std::string_view kForget = "forget";    // forget IDENTITY
constexpr std::string_view kContent = "content";  // content IDENTITY DIGEST
constexpr std::string_view kMoved = "moved";      // moved FROM TO
// A line that only shows that the disk takes records again (takesRecords()).
constexpr std::string_view kProbeKind = "probe";

}  // namespace

std::filesystem::path Journal::defaultFile() { return platform::dataDirectory() / "journal"; }

Journal::Journal(std::filesystem::path file) : file_(std::move(file)) {}

base::Outcome Journal::failure(const std::filesystem::path& which,
                               const std::error_code& error) const {
  return base::Outcome::transient("journal: " + which.string() + ": " + error.message());
}

base::Outcome Journal::compact() {
  base::Outcome compacted = compactFile();
  refusal_ = compacted.failed() ? compacted.reason() : std::string();
  return compacted;
}

base::Outcome Journal::compactFile() {
  std::string content;
  if (const std::error_code error = base::readWholeFile(file_, content, O_NOFOLLOW);
      error && error != std::errc::no_such_file_or_directory) {
    return failure(file_, error);
  }

  // Only whole lines count: a line without its newline was cut short by a crash.
  // A file whose every line is a step still pending, and that holds every
  // step this run knows of, is already compact (if in another order): it is
  // left as it is rather than rewritten.
  bool dropsALine = false;
  std::size_t keptLines = 0;
  const std::size_t wholeLines =
      base::forEachRecord(content, [&](std::optional<std::vector<std::string>> fields) {
        if (!fields) {
          dropsALine = true;
          return;
        }
        if (fields->size() == 3 && (*fields)[0] == kDone) {
          // A step recorded twice keeps one line.
          if (done_[(*fields)[1]].insert((*fields)[2]).second) {
            ++keptLines;
          } else {
            dropsALine = true;
          }
          return;
        }
        if (fields->size() == 3 && (*fields)[0] == kContent) {
          if (contents_.insert_or_assign((*fields)[1], (*fields)[2]).second) {
            ++keptLines;
          } else {
            dropsALine = true;
          }
          return;
        }
        if (fields->size() == 3 && (*fields)[0] == kMoved) move((*fields)[1], (*fields)[2]);
        if (fields->size() == 2 && (*fields)[0] == kForget) {
          done_.erase((*fields)[1]);
          contents_.erase((*fields)[1]);
        }
        // The failures of an earlier run are left behind: a restart tries once more.
        dropsALine = true;
      });
  // A torn last line must go, or the next record would be appended to it.
  if (wholeLines < content.size()) dropsALine = true;

  fd_.reset();
  std::error_code folderError;
  std::filesystem::create_directories(file_.parent_path(), folderError);
  if (folderError) return failure(file_.parent_path(), folderError);

  // What a message is, is kept only while something is recorded for it.
  if (std::erase_if(contents_, [this](const auto& entry) { return !done_.contains(entry.first); }) >
      0) {
    dropsALine = true;
  }
  std::size_t pending = contents_.size();
  for (const auto& [identity, steps] : done_) pending += steps.size();
  if (!dropsALine && keptLines == pending) return keepAsItIs();

  std::string compacted;
  for (const auto& [identity, steps] : done_) {
    if (const auto known = contents_.find(identity); known != contents_.end())
      compacted += base::recordLine({kContent, identity, known->second});
    for (const std::string& step : steps) compacted += base::recordLine({kDone, identity, step});
  }
  if (const std::error_code written = platform::writeFileAtomically(file_, compacted, 0600)) {
    return failure(file_, written);
  }
  return openForAppend();
}

base::Outcome Journal::keepAsItIs() {
  if (base::Outcome opened = openForAppend(); opened.failed()) return opened;
  // A rewrite would have put on disk what an earlier run left to go there
  // with its next record; without one, this does.
  if (const std::error_code error = base::syncFile(fd_.get())) return failure(file_, error);
  return base::Outcome::done();
}

base::Outcome Journal::openForAppend() {
  if (fd_) return base::Outcome::done();
  const bool existed = ::access(file_.c_str(), F_OK) == 0;
  std::error_code error;
  fd_ = base::openFile(file_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, error, 0600);
  if (error) return failure(file_, error);
  // Make a new file's name itself durable, not only its lines.
  if (!existed) (void)base::syncFolder(file_.parent_path());
  return base::Outcome::done();
}

base::Outcome Journal::takesRecords() {
  if (refusal_.empty()) return base::Outcome::done();
  // As long as the longest records the station writes, so that a disk with
  // room for the probe has room for the record that follows it. Compaction
  // drops it like any line that is no record.
  static const std::string kProbe = base::recordLine({kProbeKind, std::string(400, '-')});
  return append(kProbe, Durability::OnDisk);
}

base::Outcome Journal::append(const std::string& text, Durability durability) {
  base::Outcome written = write(text, durability);
  refusal_ = written.failed() ? written.reason() : std::string();
  return written;
}

base::Outcome Journal::write(const std::string& text, Durability durability) {
  if (base::Outcome opened = openForAppend(); opened.failed()) return opened;
  // A regular file opened for appending takes a record whole unless the disk
  // is full, and a line cut short there lacks its end field anyway.
  std::error_code error = base::writeAll(fd_.get(), text);
  if (!error && durability == Durability::OnDisk) error = base::syncFile(fd_.get());
  if (error) {
    // The newline keeps a line that went out only in part from running into
    // the next record.
    (void)base::writeAll(fd_.get(), "\n");
    fd_.reset();
    return failure(file_, error);
  }
  return base::Outcome::done();
}

bool Journal::done(const std::string& identity, const std::string& step) const {
  const auto found = done_.find(identity);
  return found != done_.end() && found->second.count(step) > 0;
}

std::set<std::string> Journal::steps(const std::string& identity, const std::string& prefix) const {
  const auto found = done_.find(identity);
  if (found == done_.end()) return {};
  std::set<std::string> steps;
  for (auto step = found->second.lower_bound(prefix);
       step != found->second.end() && step->starts_with(prefix); ++step) {
    steps.insert(steps.end(), *step);
  }
  return steps;
}

bool Journal::failed(const std::string& identity, const std::string& step) const {
  return failed_.count({identity, step}) > 0;
}

base::Outcome Journal::recordDone(const std::string& identity, const std::string& step,
                                  Durability durability) {
  done_[identity].insert(step);
  return append(base::recordLine({kDone, identity, step}), durability);
}

base::Outcome Journal::recordFailed(const std::string& identity, const std::string& step,
                                    const std::string& reason) {
  failed_.insert({identity, step});
  return append(base::recordLine({kFailed, identity, step, reason}), Durability::OnDisk);
}

base::Outcome Journal::recordContent(const std::string& identity, const std::string& digest) {
  contents_[identity] = digest;
  return append(base::recordLine({kContent, identity, digest}), Durability::WithNextOnDisk);
}

std::optional<std::string> Journal::pendingWithContent(const std::string& digest,
                                                       const std::string& identity) const {
  for (const auto& [known, content] : contents_) {
    if (content == digest && known != identity && done_.contains(known)) return known;
  }
  return std::nullopt;
}

void Journal::move(const std::string& from, const std::string& to) {
  if (const auto steps = done_.find(from); steps != done_.end()) {
    done_[to].merge(steps->second);
    done_.erase(from);
  }
  if (const auto content = contents_.find(from); content != contents_.end()) {
    contents_[to] = content->second;
    contents_.erase(content);
  }
  std::set<std::pair<std::string, std::string>> moved;
  for (auto failure = failed_.begin(); failure != failed_.end();) {
    if (failure->first != from) {
      ++failure;
      continue;
    }
    moved.insert({to, failure->second});
    failure = failed_.erase(failure);
  }
  failed_.merge(moved);
}

base::Outcome Journal::recordMoved(const std::string& from, const std::string& to) {
  move(from, to);
  return append(base::recordLine({kMoved, from, to}), Durability::OnDisk);
}

base::Outcome Journal::forget(const std::string& identity) {
  done_.erase(identity);
  contents_.erase(identity);
  std::erase_if(failed_, [&](const auto& entry) { return entry.first == identity; });
  return append(base::recordLine({kForget, identity}), Durability::WithNextOnDisk);
}

}  // namespace trevasse::journal
