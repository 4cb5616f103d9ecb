#include "mailstore/transport/MaildirTransport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "mailstore/transport/TransportText.h"

namespace trevasse::mailstore::transport {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void makeFolder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(path.string());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail(path.string());
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    fail(path.string());
  }
}

void syncPath(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(path.string());
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    errno = error;
    fail(path.string());
  }
}

// Moves from to to, refusing to replace an existing file; falls back to a
// hard link on file systems without an atomic no-replace rename.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) fail(to.string());
  if (::link(from.c_str(), to.c_str()) != 0) fail(to.string());
  ::unlink(from.c_str());
}

std::string hostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  std::string name;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (*c == '/') {
      name += "\\057";
    } else if (*c == ':') {
      name += "\\072";
    } else {
      name += *c;
    }
  }
  return name;
}

bool isPermanent(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string makeMaildirUniqueName() {
  static std::atomic<unsigned long> counter{0};
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" + std::to_string(::getpid()) + "Q" +
         std::to_string(++counter) + "." + hostName();
}

std::string deliverToMaildir(const std::filesystem::path& folder, std::string_view message) {
  makeFolder(folder);
  for (const char* sub : {"tmp", "new", "cur"}) makeFolder(folder / sub);

  const std::string unique = makeMaildirUniqueName();
  const std::filesystem::path temporary = folder / "tmp" / unique;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(temporary.string());
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      errno = error;
      fail(temporary.string());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail(temporary.string());
  }
  try {
    moveWithoutReplacing(temporary, folder / "new" / unique);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncPath(folder / "new");
  return unique;
}

MaildirTransport::MaildirTransport(std::filesystem::path folder) : folder_(std::move(folder)) {}

SendResult MaildirTransport::send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                                  std::string_view message) {
  const std::string name = folder_.string();
  if (auto refused = refuseEnvelope(name, envelopeFrom, recipients)) return *refused;
  try {
    deliverToMaildir(folder_, message);
    return SendResult{};
  } catch (const std::system_error& error) {
    const SendStatus status =
        isPermanent(error.code().value()) ? SendStatus::PermanentFailure : SendStatus::TransientFailure;
    return SendResult{status, sendError(name, error.code().message())};
  }
}

}  // namespace trevasse::mailstore::transport
