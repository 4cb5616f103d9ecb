/*
 * Loops around POSIX read and write that carry on after interruptions and report other failures as
 * an errno value.
 */
#include "mailstore/FileIo.h"

#include <unistd.h>

#include <cerrno>

namespace trevasse::mailstore {

int readAll(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Bytes appended before a later failure stay in the string.
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

int writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than offered, so the next round starts behind those taken.
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace trevasse::mailstore
