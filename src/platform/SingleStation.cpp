#include "platform/SingleStation.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "base/FileCalls.h"

namespace trevasse::platform {

base::Outcome SingleStation::claim(const std::filesystem::path& folder, SingleStation& holder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / "lock";
  if (!error) holder.lock_ = base::openFile(file, O_RDWR | O_CREAT | O_NOFOLLOW, error, 0600);
  if (error) return base::Outcome::permanent("start: " + file.string() + ": " + error.message());
  if (::flock(holder.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    holder.lock_.reset();
    if (cause == EWOULDBLOCK) {
      return base::Outcome::permanent("start: " + folder.string() +
                                      ": another station runs with this data folder; only one "
                                      "may print its mail");
    }
    return base::Outcome::permanent("start: " + file.string() + ": " +
                                    std::system_category().message(cause));
  }
  return base::Outcome::done();
}

}  // namespace trevasse::platform
