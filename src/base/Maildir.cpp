/*
 * Makes the folders of a Maildir, root first because mkdir makes no parents, and stops at the
 * first failure, returning its path.
 */
#include "base/Maildir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/FileCalls.h"

namespace trevasse::base {

std::error_code makeFolder(const std::filesystem::path& path, mode_t mode) {
  // EEXIST does not say what stands there, so stat decides; it follows links, and a link to a
  // folder passes.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return lastError();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return lastError();
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

FolderError ensureMaildir(const std::filesystem::path& root) {
  if (const std::error_code error = makeFolder(root)) return {root, error};
  for (const char* sub : {"tmp", "new", "cur"}) {
    if (const std::error_code error = makeFolder(root / sub)) return {root / sub, error};
  }
  return {};
}

}  // namespace trevasse::base
