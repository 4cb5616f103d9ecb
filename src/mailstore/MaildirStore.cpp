#include "mailstore/MaildirStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/FileCalls.h"
#include "mailstore/MailParser.h"

namespace trevasse::mailstore {
namespace {

model::MessagingError ioError(const std::filesystem::path& path, int error,
                              bool permanent = false) {
  return model::MessagingError("mailstore: " + path.string() + ": " + std::strerror(error),
                               permanent);
}

// Whether a message file that is there but cannot be read may well be read at
// the next tick: the program or the system ran short of something for a
// moment. Anything else (no permission, a damaged file) stays as it is. An
// interrupted call never gets here: the file calls make it again.
bool passingShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

// A read failure of one message file, so that the walk goes on past it.
model::MessagingError readError(const std::filesystem::path& path, int error) {
  return ioError(path, error, !passingShortage(error));
}

// The delivery time at the front of a unique name: the leading seconds, and
// the microseconds of an "M" field in the part after the first dot when there
// is one ("1700000000.M123456P42.host"). A name without a time sorts first.
struct DeliveryTime {
  long long seconds = 0;
  long long micros = 0;
};

DeliveryTime deliveryTimeOf(std::string_view unique) {
  DeliveryTime time;
  std::size_t i = 0;
  while (i < unique.size() && unique[i] >= '0' && unique[i] <= '9' && i < 18) {
    time.seconds = time.seconds * 10 + (unique[i] - '0');
    ++i;
  }
  if (i == 0 || i >= unique.size() || unique[i] != '.') return time;
  const std::size_t end = std::min(unique.find('.', i + 1), unique.size());
  for (std::size_t m = i + 1; m + 1 < end; ++m) {
    if (unique[m] != 'M') continue;
    std::size_t d = m + 1;
    long long micros = 0;
    while (d < end && d < m + 7 && unique[d] >= '0' && unique[d] <= '9') {
      micros = micros * 10 + (unique[d] - '0');
      ++d;
    }
    if (d > m + 1) time.micros = micros;
    break;
  }
  return time;
}

bool hasFlag(std::string_view flags, char flag) {
  return flags.find(flag) != std::string_view::npos;
}

bool isDirectory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

MaildirName splitMaildirName(std::string_view fileName) {
  const std::size_t info = fileName.find(":2,");
  if (info == std::string_view::npos) return {fileName, {}};
  return {fileName.substr(0, info), fileName.substr(info + 3)};
}

std::string maildirNameWithSeen(std::string_view fileName, bool seen) {
  const MaildirName name = splitMaildirName(fileName);
  std::string flags;
  flags.reserve(name.flags.size() + 1);
  bool placed = !seen;
  for (const char flag : name.flags) {
    if (flag == 'S') continue;
    if (!placed && flag > 'S') {
      flags.push_back('S');
      placed = true;
    }
    flags.push_back(flag);
  }
  if (!placed) flags.push_back('S');
  std::string result(name.unique);
  result += ":2,";
  result += flags;
  return result;
}

MaildirStore::MaildirStore(std::filesystem::path root, Listing listing,
                           std::uintmax_t readInlineUpTo)
    : root_(std::move(root)), listing_(listing), readInlineUpTo_(readInlineUpTo) {
  for (const char* sub : {"new", "cur"}) {
    if (!isDirectory(root_ / sub)) {
      throw model::MessagingError("mailstore: " + root_.string() + ": not a Maildir (no " + sub +
                                  "/ folder)");
    }
  }
  // Without a watch the timer alone finds new mail, as it always could.
  arrivals_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (arrivals_ &&
      ::inotify_add_watch(arrivals_.get(), (root_ / "new").c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    arrivals_.reset();
  }
  // One descriptor for the window to wait on, readable when either tells.
  readDone_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  notifier_.reset(::epoll_create1(EPOLL_CLOEXEC));
  for (const base::UniqueFd* source : {&arrivals_, &readDone_}) {
    if (!*source || !notifier_) continue;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = source->get();
    if (::epoll_ctl(notifier_.get(), EPOLL_CTL_ADD, source->get(), &watch) != 0) notifier_.reset();
  }
}

MaildirStore::~MaildirStore() = default;

void MaildirStore::arrivalsSeen() {
  // The events themselves tell nothing the next listing does not: drop them.
  char events[4096];
  std::size_t got = 0;
  for (const base::UniqueFd* source : {&arrivals_, &readDone_}) {
    if (!*source) continue;
    while (!base::readSome(source->get(), events, sizeof events, got) && got > 0) {
    }
  }
}

namespace {

// A change within this much of a folder's modification time may not have
// moved it (file systems keep times at a coarser grain than changes come), so
// such a folder is read again whatever its time says.
constexpr std::chrono::seconds kTimeGranularity{2};

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool isRecent(const timespec& modified) {
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec)));
  return std::chrono::system_clock::now() - at < kTimeGranularity;
}

// How long listingReady() waits for a reading before it answers "not yet":
// a small folder is read within it, so a delivery is handled in the same tick.
constexpr std::chrono::milliseconds kReadingPatience{5};

}  // namespace

bool MaildirStore::sameState(const FolderState& kept, const struct stat& now) {
  return sameState(kept, {.device = now.st_dev, .inode = now.st_ino, .modified = now.st_mtim});
}

bool MaildirStore::sameState(const FolderState& kept, const FolderState& now) {
  return kept.device == now.device && kept.inode == now.inode &&
         sameTime(kept.modified, now.modified);
}

std::filesystem::path MaildirStore::folderPath(int which) const {
  return root_ / (which == 0 ? "new" : "cur");
}

MaildirStore::FolderListing MaildirStore::readFolder(const std::filesystem::path& path,
                                                     const struct stat& before, bool inCur,
                                                     Listing listing) {
  FolderListing folder;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw ioError(path, errno);
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;  // ".", ".." and hidden files are no messages
    const std::string_view fileName(item->d_name);
    const MaildirName name = splitMaildirName(fileName);
    const bool seen = hasFlag(name.flags, 'S');
    if (seen && listing == Listing::UnreadOnly) continue;
    const DeliveryTime time = deliveryTimeOf(name.unique);
    folder.rows.push_back({.time = time.seconds * 1000000 + time.micros,
                           .offset = static_cast<std::uint32_t>(folder.names.size()),
                           .uniqueLength = static_cast<std::uint16_t>(name.unique.size()),
                           .nameLength = static_cast<std::uint16_t>(fileName.size()),
                           .seen = seen,
                           .inCur = inCur});
    folder.names += fileName;
    folder.names += '\0';
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw ioError(path, error);
  folder.state = {.device = before.st_dev, .inode = before.st_ino, .modified = before.st_mtim};
  folder.read = true;
  return folder;
}

void MaildirStore::startReading(int which, const struct stat& before, bool quiet) {
  Reading& reading = readings_[which];
  if (reading.thread.joinable()) reading.thread.join();
  movesDuringReading_[which].clear();
  {
    const std::lock_guard lock(reading.mutex);
    reading.busy = true;
    reading.done = false;
    reading.announce = false;
    reading.quiet = quiet;
    reading.keptNames = quiet ? kept(which).names : std::string();
    reading.error = nullptr;
  }
  reading.thread =
      std::jthread([this, &reading, which, before, path = folderPath(which), listing = listing_] {
        FolderListing result;
        std::exception_ptr error;
        try {
          result = readFolder(path, before, which == 1, listing);
        } catch (...) {
          error = std::current_exception();
        }
        const std::lock_guard lock(reading.mutex);
        const bool news = error || (reading.quiet && result.names != reading.keptNames);
        reading.result = std::move(result);
        reading.error = error;
        reading.done = true;
        reading.finished.notify_all();
        if ((reading.announce || news) && readDone_) {
          const std::uint64_t one = 1;
          (void)base::writeAll(readDone_.get(),
                               std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
        }
      });
}

bool MaildirStore::takeReading(int which, std::chrono::milliseconds patience) {
  Reading& reading = readings_[which];
  std::unique_lock lock(reading.mutex);
  if (!reading.busy) return true;
  const auto done = [&] { return reading.done; };
  if (patience == kNoLimit) {
    reading.finished.wait(lock, done);
  } else if (!reading.finished.wait_for(lock, patience, done)) {
    // From here on its end is told, so whoever was answered "not yet" hears
    // of it; under the lock, so the thread cannot have missed it.
    reading.announce = true;
    return false;
  }
  reading.busy = false;
  if (reading.error) std::rethrow_exception(std::exchange(reading.error, nullptr));
  kept(which) = std::move(reading.result);
  reading.result = {};
  for (const Move& move : std::exchange(movesDuringReading_[which], {})) {
    applyMove(kept(which), move);
  }
  return true;
}

bool MaildirStore::settle(int which, std::chrono::milliseconds patience, bool keptWillDo) {
  Reading& reading = readings_[which];
  const std::filesystem::path path = folderPath(which);
  bool startedHere = false;
  for (;;) {
    bool busy = false;
    {
      const std::lock_guard lock(reading.mutex);
      busy = reading.busy && !reading.done;
    }
    // A reading that is done is taken, whatever it was started for.
    if (!busy) (void)takeReading(which, std::chrono::milliseconds(0));
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) throw ioError(path, errno);
    const FolderListing& folder = kept(which);
    const bool same = folder.read && sameState(folder.state, now);
    if (same && !isRecent(now.st_mtim)) return true;
    // A folder of a few thousand names is read at once, faster than a
    // thread would start; only a large one is read behind the caller. Either
    // reading keeps the state just taken, which comes before it.
    const bool small = static_cast<std::uintmax_t>(now.st_size) <= readInlineUpTo_;
    if (small && !busy) {
      kept(which) = readFolder(path, now, which == 1, listing_);
      return true;
    }
    if (same && keptWillDo) {
      // What was kept is what the folder held at its last reading; a change
      // hidden inside the time granularity is found by the reading behind
      // this listing, which then makes the notifier readable.
      if (!busy) startReading(which, now, true);
      return true;
    }
    // Read once for this listing is enough, even when the folder moved
    // during the reading: the next listing reads it again.
    if (startedHere) return true;
    if (!busy) {
      startReading(which, now, false);
      startedHere = true;
    }
    if (!takeReading(which, patience)) return false;
  }
}

std::string_view MaildirStore::uniqueOf(const Row& row) const {
  return std::string_view(row.inCur ? cur_.names : new_.names).substr(row.offset, row.uniqueLength);
}

void MaildirStore::forgetListing() {
  listed_.clear();
  index_.clear();
  indexed_ = false;
  rows_.clear();
}

bool MaildirStore::listingReady() {
  // The kept names may be replaced below, and the last listing's look-ups
  // point into them: a listing begins here.
  forgetListing();
  settled_ = false;
  // new/ before cur/, as in list(); both readings run at once.
  const bool newReady = settle(0, kReadingPatience, true);
  const bool curReady = settle(1, kReadingPatience, true);
  settled_ = newReady && curReady;
  return settled_;
}

std::vector<StoreEntry> MaildirStore::list() {
  forgetListing();
  // new/ before cur/: another program moves messages from new/ to cur/, so a
  // message moved while we read is seen at least once (twice at worst, which
  // is folded into one below).
  if (!std::exchange(settled_, false)) {
    settle(0, kNoLimit, false);
    settle(1, kNoLimit, false);
  }
  rows_.reserve(new_.rows.size() + cur_.rows.size());
  rows_.insert(rows_.end(), new_.rows.begin(), new_.rows.end());
  rows_.insert(rows_.end(), cur_.rows.begin(), cur_.rows.end());

  std::sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
    if (a.time != b.time) return a.time < b.time;
    const std::string_view left = uniqueOf(a);
    const std::string_view right = uniqueOf(b);
    if (left != right) return left < right;
    return a.inCur && !b.inCur;  // of a message seen twice, the cur/ one first
  });

  std::vector<StoreEntry> entries;
  entries.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (i > 0 && rows_[i - 1].time == row.time && uniqueOf(rows_[i - 1]) == uniqueOf(row)) continue;
    entries.push_back({std::string(uniqueOf(row)), !row.seen,
                       model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
                           std::chrono::microseconds(row.time)))});
  }
  return entries;
}

std::string_view MaildirStore::nameOf(const Located& where) const {
  if (!where.renamed.empty()) return where.renamed;
  return std::string_view(where.row.inCur ? cur_.names : new_.names)
      .substr(where.row.offset, where.row.nameLength);
}

MaildirStore::Located* MaildirStore::find(const std::string& identity) {
  if (!indexed_) {
    listed_.reserve(rows_.size());
    for (const Row& row : rows_) listed_.push_back({row, {}});
    index_.reserve(listed_.size());
    // Of a message seen in both folders the cur/ one, sorted first, wins.
    for (std::size_t i = listed_.size(); i-- > 0;) index_[uniqueOf(listed_[i].row)] = i;
    indexed_ = true;
  }
  const auto found = index_.find(identity);
  return found == index_.end() ? nullptr : &listed_[found->second];
}

std::filesystem::path MaildirStore::pathOf(const Located& where) const {
  return root_ / (where.row.inCur ? "cur" : "new") / nameOf(where);
}

std::optional<std::string> MaildirStore::fetch(const std::string& identity) {
  // A file can be renamed by another program at any time (a flag changed, new/
  // moved to cur/); when it is no longer where the listing saw it, look again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) list();
    const Located* where = find(identity);
    if (where == nullptr) {
      if (attempt > 0) return std::nullopt;
      continue;
    }
    const std::filesystem::path path = pathOf(*where);
    // Not blocking: opening a FIFO someone placed in the folder would wait
    // for a writer forever. A regular file reads the same either way.
    std::error_code error;
    const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      throw readError(path, error.value());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw readError(path, errno);
    std::string why;
    if (!S_ISREG(info.st_mode)) {
      why = "not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxMessageBytes) {
      why = oversizeRefusal();
    }
    if (!why.empty()) throw model::MessagingError("mailstore: " + identity + ": " + why, true);
    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    error = base::readAll(fd.get(), content);
    if (error) throw readError(path, error.value());
    return content;
  }
  return std::nullopt;
}

bool MaildirStore::storeSeen(const std::string& identity, bool seen) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) list();
    Located* where = find(identity);
    if (where == nullptr) {
      if (attempt > 0) return false;
      continue;
    }
    const bool flagged = hasFlag(splitMaildirName(nameOf(*where)).flags, 'S');
    if (flagged == seen) return true;
    std::string target = maildirNameWithSeen(nameOf(*where), seen);
    const std::filesystem::path from = pathOf(*where);
    const std::filesystem::path to = root_ / "cur" / target;
    // The folders the rename changes are taken as they stand just before it,
    // and only when the kept listings are to follow the move.
    const bool keep = listing_ == Listing::UnreadOnly && seen && where->renamed.empty();
    struct stat folders[2]{};
    bool statted = keep;
    for (int which = firstFolderMoved(where->row); statted && which < 2; ++which) {
      statted = ::stat(folderPath(which).c_str(), &folders[which]) == 0;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) continue;
      throw ioError(from, errno);
    }
    if (statted) keepRenamed(where->row, folders);
    // Keep the index pointing at the new name; its key is a view into the name.
    index_.erase(std::string_view(identity));
    where->row.inCur = true;
    where->renamed = std::move(target);
    index_[splitMaildirName(where->renamed).unique] =
        static_cast<std::size_t>(where - listed_.data());
    return true;
  }
  return false;
}

void MaildirStore::keepRenamed(const Row& before, const struct stat (&folders)[2]) {
  // Only a listing of unread messages, which the renamed one leaves, is kept
  // up to date here: adding a name would move the names that the look-ups
  // point into. A folder that another program changed since its last reading
  // is read again as usual; one the rename did not touch keeps its state.
  const std::string unique(uniqueOf(before));
  for (int which = firstFolderMoved(before); which < 2; ++which) {
    struct stat after {};
    if (::stat(folderPath(which).c_str(), &after) != 0) continue;
    // A change by another program in the same instant hides behind this
    // time; the folder is then still recent, and is read again behind the
    // next listing.
    const Move move{
        .before = {.device = folders[which].st_dev,
                   .inode = folders[which].st_ino,
                   .modified = folders[which].st_mtim},
        .after = {.device = after.st_dev, .inode = after.st_ino, .modified = after.st_mtim},
        .unique = unique};
    bool busy = false;
    {
      const std::lock_guard lock(readings_[which].mutex);
      busy = readings_[which].busy;
    }
    // A reading under way may or may not have seen the file before its
    // move; either way the move is applied to its result once it is taken.
    if (busy) movesDuringReading_[which].push_back(move);
    applyMove(kept(which), move);
  }
}

void MaildirStore::applyMove(FolderListing& folder, const Move& move) {
  if (!folder.read || !sameState(folder.state, move.before)) return;
  // The message left the listing of unread messages, whichever name the
  // folder's reading found it under.
  std::erase_if(folder.rows, [&](const Row& row) {
    return std::string_view(folder.names).substr(row.offset, row.uniqueLength) == move.unique;
  });
  folder.state = move.after;
}

}  // namespace trevasse::mailstore
