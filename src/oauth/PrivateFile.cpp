#include "oauth/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FileCalls.h"

namespace trevasse::oauth {

base::Outcome readPrivateFile(const std::filesystem::path& path, std::string_view what,
                              std::string_view kind, std::string& content) {
  const std::string which = std::string(what) + ": " + path.string() + ": ";
  std::error_code error;
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NOCTTY, error);
  // A file that is not there now may be there at the next attempt (a sign-in
  // still to come, a home folder not yet mounted).
  if (error) return base::Outcome::transient(which + error.message());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return base::Outcome::transient(which + base::lastError().message());
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return base::Outcome::permanent(
        which + std::string(kind) +
        " must belong to the running user and be readable by no one else");
  }
  content.clear();
  error = base::readAll(fd.get(), content);
  if (error) return base::Outcome::transient(which + error.message());
  return base::Outcome::done();
}

}  // namespace trevasse::oauth
