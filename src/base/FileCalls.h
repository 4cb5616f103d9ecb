#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/UniqueFd.h"

// The system calls that files go through, each with its interrupted calls
// retried and its failure told as an errno-based std::error_code.
namespace trevasse::base {

// errno as it stands, as an error code.
std::error_code lastError();

// open(2) and openat(2); O_CLOEXEC is always added, so no descriptor leaks
// into a program the station starts. An invalid descriptor, with `error` set,
// on failure.
UniqueFd openFile(const std::filesystem::path& path, int flags, std::error_code& error,
                  mode_t mode = 0);
UniqueFd openFileAt(int folderFd, const char* name, int flags, std::error_code& error,
                    mode_t mode = 0);

// One read(2), or one pread(2) at `offset`: `got` bytes (0 at the end of the
// file) into `buffer`.
std::error_code readSome(int fd, char* buffer, std::size_t size, std::size_t& got);
std::error_code readSomeAt(int fd, std::uint64_t offset, char* buffer, std::size_t size,
                           std::size_t& got);

// The rest of an open file from its current position, appended to `into`. The
// descriptor stays open.
std::error_code readAll(int fd, std::string& into);

// Up to `size` bytes from `offset` on, fewer only at the end of the file,
// appended to `into`; the file position does not move.
std::error_code readUpTo(int fd, std::uint64_t offset, std::size_t size, std::string& into);

// All of `bytes`, however few bytes each write(2) takes.
std::error_code writeAll(int fd, std::string_view bytes);

// fsync(2) of an open file, and of a folder by its path: the second makes a
// name created, renamed or removed in it durable.
std::error_code syncFile(int fd);
std::error_code syncFolder(const std::filesystem::path& folder);

}  // namespace trevasse::base
