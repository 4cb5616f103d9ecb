#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/FileCalls.h"

namespace trevasse::platform {

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                                    mode_t newFileMode) {
  std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return base::lastError();

  struct stat existing {};
  const mode_t mode =
      (::stat(path.c_str(), &existing) == 0) ? (existing.st_mode & 07777) : newFileMode;

  std::error_code error;
  if (::fchmod(fd.get(), mode) != 0) error = base::lastError();
  if (!error) error = base::writeAll(fd.get(), content);
  if (!error) error = base::syncFile(fd.get());
  if (const std::error_code closed = fd.close(); closed && !error) error = closed;
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = base::lastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable; the new file is in place already, so a
  // folder that cannot be flushed does not undo the write.
  (void)base::syncFolder(path.parent_path());
  return {};
}

}  // namespace trevasse::platform
