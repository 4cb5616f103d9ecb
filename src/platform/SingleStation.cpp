#include "platform/SingleStation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/FileCalls.h"

namespace trevasse::platform {
namespace {

// The process number the holder wrote into the lock file, as text; empty
// when it cannot be read.
std::string holderOf(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0 || base::readAll(fd, text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
  }
  return text;
}

}  // namespace

base::Outcome SingleStation::claim(const std::filesystem::path& folder, SingleStation& holder,
                                   const LockPlace& place) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path file = folder / place.fileName;
  if (!error) holder.lock_ = base::openFile(file, O_RDWR | O_CREAT | O_NOFOLLOW, error, 0600);
  if (error)
    return base::Outcome::permanent(place.step + ": " + file.string() + ": " + error.message());
  if (::flock(holder.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    const std::string running = holderOf(holder.lock_.get());
    holder.lock_.reset();
    if (cause == EWOULDBLOCK) {
      return base::Outcome::permanent(
          place.step + ": " + folder.string() + ": another station" +
          (running.empty() ? std::string() : " (process " + running + ")") + " runs with this " +
          place.what + "; only one may print its mail");
    }
    return base::Outcome::permanent(place.step + ": " + file.string() + ": " +
                                    std::system_category().message(cause));
  }
  // Who holds it, for the one that is refused. Failing to write it costs
  // only that detail.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(holder.lock_.get(), 0) == 0) {
    (void)::lseek(holder.lock_.get(), 0, SEEK_SET);
    (void)base::writeAll(holder.lock_.get(), pid);
  }
  return base::Outcome::done();
}

}  // namespace trevasse::platform
