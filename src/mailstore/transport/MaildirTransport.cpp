/*
 * Delivers a message into a Maildir so that a reader of new/ finds it only once it is complete.
 * Sending checks the envelope first, then writes the message under a unique name in tmp/ and moves
 * it into new/. Failures on the way travel as std::system_error, and send turns them into an
 * outcome that also tells lasting errors from passing ones.
 */
#include "mailstore/transport/MaildirTransport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/FileCalls.h"
#include "base/Maildir.h"
#include "base/WholeFile.h"
#include "mailstore/transport/TransportText.h"

namespace trevasse::mailstore::transport {
namespace {

[[noreturn]] void fail(const std::string& what, std::error_code error = base::lastError()) {
  throw std::system_error(error, what);
}

// Moves from to to, refusing to replace an existing file; falls back to a
// hard link on file systems without an atomic no-replace rename.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // EINVAL and ENOSYS mean that the no-replace flag is not supported here; another error, such as
  // EEXIST for a taken name, is final.
  if (errno != EINVAL && errno != ENOSYS) fail(to.string());
  // link fails when the target exists, so the fallback does not replace a file either.
  if (::link(from.c_str(), to.c_str()) != 0) fail(to.string());
  ::unlink(from.c_str());
}

std::string hostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "localhost";
  std::string name;
  for (const char* c = buffer; *c != '\0'; ++c) {
    // A slash would split the file name into path components, and a colon sets off the flags in a
    // Maildir name.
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

// These errors come from the path or its permissions and would recur on a retry; others, such as
// ENOSPC, count as passing.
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

// The counter separates names made within one microsecond, and the process id separates those of
// concurrent processes.
std::string makeMaildirUniqueName() {
  static std::atomic<unsigned long> counter{0};
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" +
         std::to_string(::getpid()) + "Q" + std::to_string(++counter) + "." + hostName();
}

std::string deliverToMaildir(const std::filesystem::path& folder, std::string_view message) {
  if (const base::FolderError failed = base::ensureMaildir(folder)) {
    fail(failed.path.string(), failed.code);
  }

  const std::string unique = makeMaildirUniqueName();
  const std::filesystem::path temporary = folder / "tmp" / unique;
  if (const std::error_code error = base::writeFileDurably(temporary, message, O_EXCL)) {
    fail(temporary.string(), error);
  }
  try {
    moveWithoutReplacing(temporary, folder / "new" / unique);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The new directory entry is sure to survive a crash only once new/ itself is synced.
  if (const std::error_code error = base::syncFolder(folder / "new")) {
    fail((folder / "new").string(), error);
  }
  return unique;
}

MaildirTransport::MaildirTransport(std::filesystem::path folder) : folder_(std::move(folder)) {}

base::Outcome MaildirTransport::send(const std::string& envelopeFrom,
                                     const std::vector<std::string>& recipients,
                                     std::string_view message) {
  const std::string name = folder_.string();
  if (base::Outcome refused = checkEnvelope(name, envelopeFrom, recipients); refused.failed()) {
    return refused;
  }
  try {
    deliverToMaildir(folder_, message);
    return base::Outcome::done();
  } catch (const std::system_error& error) {
    return base::Outcome::failure(sendError(name, error.code().message()),
                                  isPermanent(error.code().value()));
  }
}

}  // namespace trevasse::mailstore::transport
