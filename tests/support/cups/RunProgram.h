#pragma once

// Runs a program from an argument vector (no shell) and waits for it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace trevasse::testing {

struct ProgramResult {
  int status = -1;     // the exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};

// The output is collected through an unlinked file rather than a pipe, so
// that a daemon the program leaves behind cannot keep the caller waiting.
inline ProgramResult runProgram(const std::vector<std::string>& argv) {
  char pattern[] = "/tmp/trevasse-run-XXXXXX";
  const int outFd = ::mkostemp(pattern, O_CLOEXEC);
  if (outFd < 0) throw std::runtime_error("runProgram: no temporary file");
  ::unlink(pattern);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramResult result;
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    result.output = argv[0] + ": cannot be started\n";
  }
  ::lseek(outFd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t got; (got = ::read(outFd, buffer, sizeof buffer)) > 0;) {
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(outFd);
  return result;
}

}  // namespace trevasse::testing
