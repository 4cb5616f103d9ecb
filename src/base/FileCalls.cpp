/*
 * Wraps the POSIX file calls so that a failure comes back as a value built from errno. The
 * single-call functions go through retryInterrupted, and the loops that read or write more are
 * built on the same retry and stop at the first failure. Because errno is shared by later calls
 * too, lastError is asked straight after the call that failed.
 */
#include "base/FileCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/Interrupted.h"

namespace trevasse::base {

std::error_code lastError() { return {errno, std::generic_category()}; }

UniqueFd openFile(const std::filesystem::path& path, int flags, std::error_code& error,
                  mode_t mode) {
  UniqueFd fd(retryInterrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
  // Cleared on success, so an error left over from an earlier call cannot mislead the caller.
  error = fd ? std::error_code() : lastError();
  return fd;
}

UniqueFd openFileAt(int folderFd, const char* name, int flags, std::error_code& error,
                    mode_t mode) {
  UniqueFd fd(retryInterrupted([&] { return ::openat(folderFd, name, flags | O_CLOEXEC, mode); }));
  error = fd ? std::error_code() : lastError();
  return fd;
}

std::error_code readSome(int fd, char* buffer, std::size_t size, std::size_t& got) {
  const ssize_t n = retryInterrupted([&] { return ::read(fd, buffer, size); });
  // A failure also gives 0, so only the returned error tells it from the end of the file.
  got = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n < 0 ? lastError() : std::error_code();
}

std::error_code readSomeAt(int fd, std::uint64_t offset, char* buffer, std::size_t size,
                           std::size_t& got) {
  const ssize_t n =
      retryInterrupted([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
  got = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n < 0 ? lastError() : std::error_code();
}

std::error_code readAll(int fd, std::string& into) {
  std::array<char, 65536> buffer{};
  for (;;) {
    std::size_t got = 0;
    // What was read before the failure stays appended to `into`.
    if (const std::error_code error = readSome(fd, buffer.data(), buffer.size(), got)) return error;
    if (got == 0) return {};
    into.append(buffer.data(), got);
  }
}

std::error_code readUpTo(int fd, std::uint64_t offset, std::size_t size, std::string& into) {
  const std::size_t start = into.size();
  // Grown first so that pread fills the string in place, then cut back if the file ends early:
  // with 10 bytes held, 100 asked and 30 found, it ends at 40.
  into.resize(start + size);
  std::size_t filled = 0;
  while (filled < size) {
    std::size_t got = 0;
    const std::error_code error =
        readSomeAt(fd, offset + filled, into.data() + start + filled, size - filled, got);
    if (error || got == 0) {
      into.resize(start + filled);
      return error;
    }
    filled += got;
  }
  return {};
}

std::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = retryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (wrote < 0) return lastError();
    // A write that takes nothing of a non-empty buffer would never end.
    if (wrote == 0) return std::make_error_code(std::errc::io_error);
    // After a short write only the rest is sent: 4 of 10 bytes taken leaves 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::error_code syncFile(int fd) {
  return retryInterrupted([&] { return ::fsync(fd); }) == 0 ? std::error_code() : lastError();
}

std::error_code syncFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // O_DIRECTORY makes the open fail when the path is not a folder.
  const UniqueFd fd = openFile(folder, O_RDONLY | O_DIRECTORY, error);
  if (error) return error;
  return syncFile(fd.get());
}

}  // namespace trevasse::base
