/*
 * Settles XDG_RUNTIME_DIR for the whole process: a value already there is kept, otherwise a folder
 * is made or reused and exported. It has to run before runtimeDirectory() is called, which would
 * otherwise answer with the cache folder.
 */
#include "platform/RuntimeFolder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Paths.h"

namespace trevasse::platform {

bool isPrivateFolderOf(const std::filesystem::path& folder, unsigned user) {
  struct stat info {};
  // lstat reports a link as itself, so a link to a folder fails S_ISDIR. Mode 0750 fails too: 0750
  // & 077 is 050.
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user &&
         (info.st_mode & 077) == 0;
}

base::Outcome provideRuntimeFolder() {
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); given != nullptr && *given != '\0') {
    return base::Outcome::done();
  }
  const unsigned user = ::getuid();
  std::filesystem::path folder =
      temporaryDirectory() / ("trevasse-runtime-" + std::to_string(user));
  if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && isPrivateFolderOf(folder, user))) {
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    std::string pattern = folder.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Outcome::transient("start: " + folder.string() +
                                      ": no runtime folder can be made: " + std::strerror(errno));
    }
    folder = pattern;
  }
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  return base::Outcome::done();
}

}  // namespace trevasse::platform
