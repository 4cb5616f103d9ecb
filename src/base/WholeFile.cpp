/*
 * Reads and writes whole files by path, on top of the calls in FileCalls. Both writers share
 * writeFile, which opens, writes and closes in that order and returns the first error; the durable
 * one also syncs before the close.
 */
#include "base/WholeFile.h"

#include <unistd.h>

#include "base/FileCalls.h"

namespace trevasse::base {
namespace {

std::error_code writeFile(const std::filesystem::path& path, std::string_view bytes,
                          int createFlags, bool durably) {
  std::error_code error;
  UniqueFd fd =
      openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | createFlags, error, 0600);
  if (error) return error;
  error = writeAll(fd.get(), bytes);
  if (!error && durably) error = syncFile(fd.get());
  // The close happens even after a failed write, but its error never replaces an earlier one.
  if (const std::error_code closed = fd.close(); closed && !error) error = closed;
  // A failed open has already returned, so a file that O_EXCL found in place is not removed.
  if (error && durably) ::unlink(path.c_str());
  return error;
}

}  // namespace

std::error_code readWholeFile(const std::filesystem::path& path, std::string& into,
                              int extraFlags) {
  std::error_code error;
  const UniqueFd fd = openFile(path, O_RDONLY | O_NOCTTY | extraFlags, error);
  if (error) return error;
  return readAll(fd.get(), into);
}

std::error_code writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                               int createFlags) {
  return writeFile(path, bytes, createFlags, false);
}

std::error_code writeFileDurably(const std::filesystem::path& path, std::string_view bytes,
                                 int createFlags) {
  return writeFile(path, bytes, createFlags, true);
}

}  // namespace trevasse::base
