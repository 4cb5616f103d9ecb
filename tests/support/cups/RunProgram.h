#pragma once

// Runs a program from an argument vector (no shell) in this process's
// environment, waits for it, and gives its exit status and output.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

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
  ProgramResult result;
  try {
    ChildProgram program(argv, thisProcessEnvironment(), ChildOutput::into(outFd));
    const int status = program.wait();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } catch (const std::runtime_error&) {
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
