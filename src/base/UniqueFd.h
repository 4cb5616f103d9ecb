#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace trevasse::base {

// An open file descriptor that this object owns. It is closed exactly once:
// when the owner goes away or is given another descriptor. It moves but never
// copies, so two owners can never close one descriptor twice, nor can one
// close a number the system has meanwhile handed out again.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` in its place.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and tells how close(2) ended: on some file systems a write
  // that failed shows only here, so whoever wrote a file asks. The descriptor
  // is gone either way, and close(2) is never repeated, since on Linux the
  // number is free again even when it reports EINTR.
  std::error_code close() noexcept {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return {};
    return {errno, std::generic_category()};
  }

 private:
  int fd_ = -1;
};

}  // namespace trevasse::base
