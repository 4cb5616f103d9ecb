#include "mailstore/transport/SendmailTransport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mailstore/transport/TransportText.h"

extern char** environ;

namespace trevasse::mailstore::transport {
namespace {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The first line the program wrote to its standard error, for the reason text.
std::string firstLine(int fd) {
  std::string text(512, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

enum class Waited { Ended, TimedOut, Failed };

// Waits for the child to end, but not past the deadline. The transport runs
// on the thread that also keeps the window alive, so it must never wait
// without a limit; short naps keep the cost of the wait low.
Waited waitUntil(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
  std::chrono::nanoseconds nap = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return Waited::Ended;
    if (ended < 0 && errno != EINTR) return Waited::Failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Waited::TimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(nap, deadline - now));
    nap = std::min<std::chrono::nanoseconds>(nap * 2, std::chrono::milliseconds(50));
  }
}

// Ends a child that took too long: a moment to finish on SIGTERM, then
// SIGKILL. It is reaped either way, so no zombie is left behind.
void endChild(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (waitUntil(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(2)) != Waited::TimedOut) {
    return;
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SendmailTransport::SendmailTransport(std::filesystem::path program, std::chrono::seconds noAnswerWithin)
    : program_(std::move(program)), noAnswerWithin_(noAnswerWithin) {}

SendResult SendmailTransport::send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                                   std::string_view message) {
  const std::string name = program_.string();
  if (auto refused = refuseEnvelope(name, envelopeFrom, recipients)) return *refused;

  // The message waits in an anonymous file rather than a pipe: the program
  // reads it at its own pace, and a program that exits early cannot leave us
  // blocked in a write or killed by SIGPIPE.
  Descriptor input(::memfd_create("trevasse-sendmail-in", MFD_CLOEXEC));
  Descriptor errors(::memfd_create("trevasse-sendmail-err", MFD_CLOEXEC));
  Descriptor nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (input.get() < 0 || errors.get() < 0 || nothing.get() < 0 || !writeAll(input.get(), message) ||
      ::lseek(input.get(), 0, SEEK_SET) != 0) {
    return SendResult{SendStatus::TransientFailure, sendError(name, std::strerror(errno))};
  }

  // Every address is an argument of its own after "--", so nothing in it can
  // become an option, and no shell ever sees it.
  std::vector<std::string> arguments = {name, "-i", "-f", envelopeFrom.empty() ? "<>" : envelopeFrom, "--"};
  arguments.insert(arguments.end(), recipients.begin(), recipients.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, nothing.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) {
    const bool missing = spawnError == ENOENT || spawnError == EACCES || spawnError == ENOEXEC;
    return SendResult{missing ? SendStatus::PermanentFailure : SendStatus::TransientFailure,
                      sendError(name, std::string("cannot run: ") + std::strerror(spawnError))};
  }

  int status = 0;
  switch (waitUntil(pid, status, std::chrono::steady_clock::now() + noAnswerWithin_)) {
    case Waited::Ended:
      break;
    case Waited::Failed:
      return SendResult{SendStatus::TransientFailure, sendError(name, std::strerror(errno))};
    case Waited::TimedOut:
      // Whatever the program had done with the mail so far, it did not say
      // "accepted": the Outbox tries the copy again later.
      endChild(pid);
      return SendResult{SendStatus::TransientFailure,
                        sendError("sendmail: " + name,
                                  "no answer within " + std::to_string(noAnswerWithin_.count()) + " s")};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return SendResult{};

  std::string why;
  SendStatus outcome = SendStatus::PermanentFailure;
  if (WIFEXITED(status)) {
    why = "exit status " + std::to_string(WEXITSTATUS(status));
    if (WEXITSTATUS(status) == EX_TEMPFAIL) outcome = SendStatus::TransientFailure;
  } else {
    // A program killed by a signal did not decide anything about the mail.
    why = "killed by signal " + std::to_string(WTERMSIG(status));
    outcome = SendStatus::TransientFailure;
  }
  if (const std::string said = firstLine(errors.get()); !said.empty()) why += ": " + said;
  return SendResult{outcome, sendError(name, why)};
}

}  // namespace trevasse::mailstore::transport
