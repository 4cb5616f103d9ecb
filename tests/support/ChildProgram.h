#pragma once

// The programs a test starts as child processes: servers, stand-ins,
// openssl, and the real program under test. There is one way to start them
// (posix_spawn, no shell, standard input from /dev/null, an environment the
// test chose) and one way to reap them, so that no test writes a waitpid
// loop of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

extern char** environ;

namespace trevasse::testing {

// Where a child's standard output and standard error go, both to one place.
struct ChildOutput {
  enum class To { TestOutput, Nowhere, File, Descriptor };
  To to = To::TestOutput;
  std::filesystem::path file{};  // To::File: appended to, made when missing
  int descriptor = -1;           // To::Descriptor: an open file of the caller's

  static ChildOutput testOutput() { return {}; }
  static ChildOutput nowhere() { return {.to = To::Nowhere}; }
  static ChildOutput appendedTo(std::filesystem::path file) {
    return {.to = To::File, .file = std::move(file)};
  }
  static ChildOutput into(int descriptor) {
    return {.to = To::Descriptor, .descriptor = descriptor};
  }
};

// This process's own environment, for a child that is to inherit it.
inline std::vector<std::string> thisProcessEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

// Starts argv[0] (a path, or a name that PATH finds) with the arguments and
// `environment` as its whole environment, and gives its process id. The
// caller reaps it (waitForEnd); ChildProgram does both for a test.
inline pid_t startChild(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const ChildOutput& output) {
  if (argv.empty()) throw std::invalid_argument("test: no program to start");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (output.to) {
    case ChildOutput::To::TestOutput:
      break;
    case ChildOutput::To::Nowhere:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case ChildOutput::To::File:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case ChildOutput::To::Descriptor:
      posix_spawn_file_actions_adddup2(&actions, output.descriptor, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, output.descriptor, STDERR_FILENO);
      break;
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("test: cannot start " + argv[0]);
  return pid;
}

// Waits for the child `pid` to end, through any signal that interrupts the
// wait, and gives its wait status (-1 when it was not this process's child).
inline int waitForEnd(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// One child program, started when the object is made and never outliving
// it: a program the test did not end itself is killed and reaped at the end.
class ChildProgram {
 public:
  ChildProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const ChildOutput& output = {})
      : pid_(startChild(argv, environment, output)) {
    if (output.to == ChildOutput::To::File) log_ = output.file;
  }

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
    if (pid_ > 0) ::kill(pid_, signal);
    return wait();
  }

  // Waits for the program to end by itself and gives the wait status.
  int wait() {
    if (pid_ > 0) ended(waitForEnd(pid_));
    return status_;
  }

  // Waits until `condition` holds while the program keeps running; should
  // the program end first, the wait fails at once with what it wrote.
  void waitWhileRunning(const std::function<bool()>& condition, const std::string& what,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
    waitFor(
        [&] {
          if (!running()) {
            throw std::runtime_error("the program ended by itself while waiting for " + what +
                                     (log_.empty() ? "" : ":\n" + readFile(log_)));
          }
          return condition();
        },
        what, deadline);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int waitStatus() const { return status_; }

 private:
  void ended(int status) {
    status_ = status;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path log_;
};

// The environment variables of a sanitizer build, to hand on to a child.
inline std::vector<std::string> sanitizerSettings() {
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

// The environment of the real program under test: its own `home`, no
// display, one zone and one locale, so that the times it shows and logs read
// the same everywhere, and a sanitizer build's settings handed on.
inline std::vector<std::string> programEnvironment(const IsolatedHome& home) {
  std::vector<std::string> environment = home.childEnvironment();
  environment.insert(environment.end(), {"QT_QPA_PLATFORM=offscreen", "TZ=UTC", "LC_ALL=C.UTF-8"});
  for (std::string& setting : sanitizerSettings()) environment.push_back(std::move(setting));
  return environment;
}

}  // namespace trevasse::testing
