#pragma once

// The real program, build/trevasse, as a child process with its own home,
// XDG folders and print scheduler. Its standard output and error go to a log
// file that collects every run, for the failure messages.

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

namespace trevasse::e2e {

// The program's environment: the folders under `root` (see
// isolatedEnvironment), the print scheduler at `cupsSocket`, no display, one
// zone and locale, and a sanitizer build's settings handed on.
inline std::vector<std::string> programEnvironment(const std::filesystem::path& root,
                                                   const std::filesystem::path& cupsSocket) {
  std::vector<std::string> environment;
  for (std::string& entry : testing::isolatedEnvironment(root)) {
    if (entry.rfind("CUPS_SERVER=", 0) == 0) entry = "CUPS_SERVER=" + cupsSocket.string();
    environment.push_back(std::move(entry));
  }
  environment.insert(environment.end(), {"QT_QPA_PLATFORM=offscreen", "TZ=UTC", "LC_ALL=C.UTF-8"});
  for (const char* passed : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed))
      environment.push_back(std::string(passed) + "=" + value);
  }
  return environment;
}

class StationProcess {
 public:
  StationProcess(const std::vector<std::string>& environment, const std::filesystem::path& log) {
    std::vector<std::string> envCopy = environment;
    std::vector<char*> env;
    for (std::string& entry : envCopy) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = TREVASSE_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }

  ~StationProcess() {
    if (pid_ > 0) kill(SIGKILL);
  }
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Whether the program still runs; once it has ended, status() tells how.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    ended(status);
    return false;
  }

  // Sends `signal` and waits for the end; gives the wait status.
  int kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended(status);
    }
    return status_;
  }

  [[nodiscard]] int status() const { return status_; }

 private:
  void ended(int status) {
    status_ = status;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace trevasse::e2e
