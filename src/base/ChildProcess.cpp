/*
 * Turns one waitpid call into a status, an error or neither.
 */
#include "base/ChildProcess.h"

#include <sys/wait.h>

#include "base/FileCalls.h"
#include "base/Interrupted.h"

namespace trevasse::base {

std::optional<int> waitForChild(pid_t child, int options, std::error_code& error) {
  int status = 0;
  const pid_t ended = retryInterrupted([&] { return ::waitpid(child, &status, options); });
  error = ended < 0 ? lastError() : std::error_code();
  // With WNOHANG, 0 means still running: no status, and error stays clear.
  if (ended != child) return std::nullopt;
  return status;
}

}  // namespace trevasse::base
