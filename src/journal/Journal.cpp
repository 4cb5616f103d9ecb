#include "journal/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace trevasse::journal {
namespace {

// The kinds of line in the file; each is its kind and its fields, separated by
// tabs, then the field "end" and a newline. A line that a crash or a full disk
// cut short lacks that last field (or its newline) and is ignored.
constexpr std::string_view kDone = "done";      // done IDENTITY STEP
constexpr std::string_view kFailed = "failed";  // failed IDENTITY STEP REASON
constexpr std::string_view kForget = "forget";  // forget IDENTITY
constexpr std::string_view kEnd = "end";

// An identity or a reason may hold anything, tabs and line breaks included, so
// the separators, every other control character and the escape character
// itself are written as %XX.
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string line(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (const std::string_view field : fields) {
    if (!out.empty()) out += '\t';
    out += escape(field);
  }
  out += '\t';
  out += kEnd;
  out += '\n';
  return out;
}

std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = text.find('\t', start);
    fields.push_back(unescape(
        text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// One record goes out in one write(2). A regular file takes all of it unless
// the disk is full, and a line cut short there lacks its end field anyway.
bool writeLine(int fd, std::string_view content) {
  const ssize_t written = ::write(fd, content.data(), content.size());
  if (written >= 0 && static_cast<std::size_t>(written) != content.size()) errno = ENOSPC;
  return written >= 0 && static_cast<std::size_t>(written) == content.size();
}

// Appends the whole file to `content`; a file that does not exist is empty.
bool readWhole(const std::filesystem::path& file, std::string& content, int& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = errno;
    return false;
  }
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::filesystem::path Journal::defaultFile() { return platform::dataDirectory() / "journal"; }

Journal::Journal(std::filesystem::path file) : file_(std::move(file)) {}

Journal::~Journal() { closeFile(); }

void Journal::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Journal::failure(int error) const {
  return "journal: " + file_.string() + ": " + std::strerror(error);
}

std::string Journal::compact() {
  std::string content;
  int error = 0;
  if (!readWhole(file_, content, error)) return failure(error);

  // Only whole lines count: a line without its newline was cut short by a crash.
  std::size_t start = 0;
  for (std::size_t end = content.find('\n'); end != std::string::npos;
       end = content.find('\n', start)) {
    std::vector<std::string> fields =
        fieldsOf(std::string_view(content).substr(start, end - start));
    start = end + 1;
    if (fields.empty() || fields.back() != kEnd) continue;
    fields.pop_back();
    if (fields.size() == 3 && fields[0] == kDone) {
      done_[fields[1]].insert(fields[2]);
    } else if (fields.size() == 2 && fields[0] == kForget) {
      done_.erase(fields[1]);
    }
    // The failures of an earlier run are left behind: a restart tries once more.
  }

  std::string compacted;
  for (const auto& [identity, steps] : done_) {
    for (const std::string& step : steps) compacted += line({kDone, identity, step});
  }
  closeFile();
  std::error_code folderError;
  std::filesystem::create_directories(file_.parent_path(), folderError);
  if (folderError) return "journal: " + file_.parent_path().string() + ": " + folderError.message();
  if (const std::error_code written = platform::writeFileAtomically(file_, compacted, 0600)) {
    return "journal: " + file_.string() + ": " + written.message();
  }
  return openForAppend();
}

std::string Journal::openForAppend() {
  if (fd_ >= 0) return {};
  const bool existed = ::access(file_.c_str(), F_OK) == 0;
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return failure(errno);
  if (!existed) {
    // Make the new file's name itself durable, not only its lines.
    if (const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

std::string Journal::append(const std::string& text) {
  if (std::string opened = openForAppend(); !opened.empty()) return opened;
  if (!writeLine(fd_, text) || ::fsync(fd_) != 0) {
    const int error = errno;
    // A line that went out only in part lacks its end field; the newline keeps
    // it from running into the next record.
    (void)writeLine(fd_, "\n");
    closeFile();
    return failure(error);
  }
  return {};
}

bool Journal::done(const std::string& identity, const std::string& step) const {
  const auto found = done_.find(identity);
  return found != done_.end() && found->second.count(step) > 0;
}

std::set<std::string> Journal::steps(const std::string& identity) const {
  const auto found = done_.find(identity);
  return found != done_.end() ? found->second : std::set<std::string>{};
}

bool Journal::failed(const std::string& identity, const std::string& step) const {
  return failed_.count({identity, step}) > 0;
}

std::string Journal::recordDone(const std::string& identity, const std::string& step) {
  done_[identity].insert(step);
  return append(line({kDone, identity, step}));
}

std::string Journal::recordFailed(const std::string& identity, const std::string& step,
                                  const std::string& reason) {
  failed_.insert({identity, step});
  return append(line({kFailed, identity, step, reason}));
}

std::string Journal::forget(const std::string& identity) {
  done_.erase(identity);
  std::erase_if(failed_, [&](const auto& entry) { return entry.first == identity; });
  return append(line({kForget, identity}));
}

}  // namespace trevasse::journal
