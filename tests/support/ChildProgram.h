#pragma once

// A program under test as a child process: started from an argument vector
// with an environment of the test's making, its standard output and error
// appended to a log file, and ended by the test with a signal of its choice,
// after which the test can see how it ended.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/smtp/TestProcess.h"

namespace trevasse::testing {

class ChildProgram {
 public:
  ChildProgram(std::vector<std::string> argv, std::vector<std::string> environment, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("test: cannot start " + argv[0]);
  }

  // A program the test did not end itself is killed, so none outlives it.
  ~ChildProgram() {
    if (pid_ > 0) end(SIGKILL);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Whether it still runs; once it has ended, waitStatus() tells how.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    ended(status);
    return false;
  }

  // Sends the signal, waits for the end and gives the wait status.
  int end(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended(status);
    }
    return status_;
  }

  [[nodiscard]] int waitStatus() const { return status_; }

  // The environment variables of a sanitizer build, to hand on to the child.
  static std::vector<std::string> sanitizerSettings() {
    std::vector<std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
  }

 private:
  void ended(int status) {
    status_ = status;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

// The environment of the real program under test: a home and XDG folders of
// its own under `root` (isolatedEnvironment), the private print scheduler at
// `cupsSocket`, no display, and a sanitizer build's settings handed on.
inline std::vector<std::string> programEnvironment(const std::filesystem::path& root,
                                                   const std::filesystem::path& cupsSocket) {
  std::vector<std::string> environment;
  for (std::string& entry : isolatedEnvironment(root)) {
    if (entry.rfind("CUPS_SERVER=", 0) == 0) entry = "CUPS_SERVER=" + cupsSocket.string();
    environment.push_back(std::move(entry));
  }
  environment.emplace_back("QT_QPA_PLATFORM=offscreen");
  for (std::string& setting : ChildProgram::sanitizerSettings()) environment.push_back(std::move(setting));
  return environment;
}

}  // namespace trevasse::testing
