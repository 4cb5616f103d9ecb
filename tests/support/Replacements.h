#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace trevasse::testing {

// Counts how often a file is replaced by a rename onto its name, as an atomic
// rewrite replaces it, from the kernel's notices about its folder (which must
// exist). The notice is queued before rename(2) returns, so the count is
// complete as soon as the rewrite has returned.
//
// The kernel folds a notice into the one before it when the two are alike,
// so back-to-back renames onto the same name would count once. Each rewrite
// creates its temporary file first, and those notices are asked for too:
// they stand between the renames and keep each one apart.
class Replacements {
 public:
  explicit Replacements(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 ||
        ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "inotify " + file.string());
    }
  }
  ~Replacements() { ::close(fd_); }
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;

  // The renames onto the file since the watch began.
  int count() {
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        if ((event.mask & IN_MOVED_TO) != 0 && event.len > 0 && name == name_) ++count_;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace trevasse::testing
