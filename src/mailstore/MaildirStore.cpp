#include "mailstore/MaildirStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

MaildirStore::MaildirStore(std::filesystem::path root) : root_(std::move(root)) {
  for (const char* sub : {"new", "cur"}) {
    if (!isDirectory(root_ / sub)) {
      throw model::MessagingError("mailstore: " + root_.string() + ": not a Maildir (no " + sub +
                                  "/ folder)");
    }
  }
}

std::vector<StoreEntry> MaildirStore::list() {
  names_.clear();
  listed_.clear();
  index_.clear();
  indexed_ = false;

  // The names go into one buffer, each as a folder mark ('n' or 'c'), the
  // name and a terminating zero, so that a listing allocates nothing per
  // message until the entries are made, and those are made in delivery order:
  // the order in which the walk will release them again.
  struct Row {
    long long time;        // microseconds since the epoch
    std::uint32_t offset;  // of the name in names_
    std::uint16_t length;  // of the unique name (a file name has at most 255 bytes)
    bool seen;
  };
  std::vector<Row> rows;
  rows.reserve(lastCount_);

  // new/ before cur/: another program moves messages from new/ to cur/, so a
  // message moved while we read is seen at least once (twice at worst, which
  // is folded into one below).
  for (const bool inCur : {false, true}) {
    const std::filesystem::path folder = root_ / (inCur ? "cur" : "new");
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) throw ioError(folder, errno);
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
      if (item->d_name[0] == '.') continue;  // ".", ".." and hidden files are no messages
      const std::string_view fileName(item->d_name);
      const MaildirName name = splitMaildirName(fileName);
      const DeliveryTime time = deliveryTimeOf(name.unique);
      rows.push_back({time.seconds * 1000000 + time.micros,
                      static_cast<std::uint32_t>(names_.size() + 1),
                      static_cast<std::uint16_t>(name.unique.size()), hasFlag(name.flags, 'S')});
      names_ += inCur ? 'c' : 'n';
      names_ += fileName;
      names_ += '\0';
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw ioError(folder, error);
  }
  lastCount_ = rows.size();

  const auto uniqueOf = [this](const Row& row) {
    return std::string_view(names_).substr(row.offset, row.length);
  };
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.time != b.time) return a.time < b.time;
    const std::string_view left = uniqueOf(a);
    const std::string_view right = uniqueOf(b);
    if (left != right) return left < right;
    return a.offset > b.offset;  // of a message seen twice, the later (cur/) one first
  });

  std::vector<StoreEntry> entries;
  entries.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Delivery order visits the names in no order of memory; fetching a few
    // ahead hides most of the wait for them.
    if (i + 8 < rows.size()) __builtin_prefetch(names_.data() + rows[i + 8].offset);
    const Row& row = rows[i];
    if (i > 0 && rows[i - 1].time == row.time && uniqueOf(rows[i - 1]) == uniqueOf(row)) continue;
    entries.push_back({std::string(uniqueOf(row)), !row.seen,
                       model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(
                           std::chrono::microseconds(row.time)))});
  }
  return entries;
}

std::string_view MaildirStore::nameOf(const Located& where) const {
  if (!where.renamed.empty()) return where.renamed;
  return std::string_view(names_).substr(where.offset, where.length);
}

MaildirStore::Located* MaildirStore::find(const std::string& identity) {
  if (!indexed_) {
    for (std::size_t at = 0; at < names_.size();) {
      const std::size_t end = names_.find('\0', at);
      listed_.push_back({static_cast<std::uint32_t>(at + 1),
                         static_cast<std::uint32_t>(end - at - 1),
                         names_[at] == 'c',
                         {}});
      at = end + 1;
    }
    index_.reserve(listed_.size());
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      // A message seen in both folders: the cur/ one, listed later, wins.
      index_[splitMaildirName(nameOf(listed_[i])).unique] = i;
    }
    indexed_ = true;
  }
  const auto found = index_.find(identity);
  return found == index_.end() ? nullptr : &listed_[found->second];
}

std::filesystem::path MaildirStore::pathOf(const Located& where) const {
  return root_ / (where.inCur ? "cur" : "new") / nameOf(where);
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
    if (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) continue;
      throw ioError(from, errno);
    }
    // Keep the index pointing at the new name; its key is a view into the name.
    index_.erase(std::string_view(identity));
    where->inCur = true;
    where->renamed = std::move(target);
    index_[splitMaildirName(where->renamed).unique] =
        static_cast<std::size_t>(where - listed_.data());
    return true;
  }
  return false;
}

}  // namespace trevasse::mailstore
