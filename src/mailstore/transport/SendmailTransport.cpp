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
#include <optional>
#include <thread>

#include "base/ChildProcess.h"
#include "base/FileCalls.h"
#include "mailstore/transport/TransportText.h"

extern char** environ;

namespace trevasse::mailstore::transport {
namespace {

// The first line the program wrote to its standard error, for the reason text.
std::string firstLine(int fd) {
  std::string text;
  // What could not be read leaves the reason without the program's words.
  (void)base::readUpTo(fd, 0, 512, text);
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

enum class Waited { Ended, TimedOut, Failed };

// Waits for the child to end, but not past the deadline. The transport runs
// on the thread that also keeps the window alive, so it must never wait
// without a limit; short naps keep the cost of the wait low.
Waited waitUntil(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
                 std::error_code& error) {
  std::chrono::nanoseconds nap = std::chrono::milliseconds(1);
  for (;;) {
    if (const std::optional<int> ended = base::waitForChild(pid, WNOHANG, error)) {
      status = *ended;
      return Waited::Ended;
    }
    if (error) return Waited::Failed;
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
  std::error_code error;
  ::kill(pid, SIGTERM);
  if (waitUntil(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(2), error) !=
      Waited::TimedOut) {
    return;
  }
  ::kill(pid, SIGKILL);
  (void)base::waitForChild(pid, 0, error);
}

}  // namespace

SendmailTransport::SendmailTransport(std::filesystem::path program,
                                     std::chrono::seconds noAnswerWithin)
    : program_(std::move(program)), noAnswerWithin_(noAnswerWithin) {}

base::Outcome SendmailTransport::send(const std::string& envelopeFrom,
                                      const std::vector<std::string>& recipients,
                                      std::string_view message) {
  const std::string name = program_.string();
  if (base::Outcome refused = checkEnvelope(name, envelopeFrom, recipients); refused.failed()) {
    return refused;
  }

  // The message waits in an anonymous file rather than a pipe: the program
  // reads it at its own pace, and a program that exits early cannot leave us
  // blocked in a write or killed by SIGPIPE.
  std::error_code error;
  const base::UniqueFd input(::memfd_create("trevasse-sendmail-in", MFD_CLOEXEC));
  if (!input) error = base::lastError();
  const base::UniqueFd errors(::memfd_create("trevasse-sendmail-err", MFD_CLOEXEC));
  if (!error && !errors) error = base::lastError();
  std::error_code opened;
  const base::UniqueFd nothing = base::openFile("/dev/null", O_WRONLY, opened);
  if (!error) error = opened;
  if (!error) error = base::writeAll(input.get(), message);
  if (!error && ::lseek(input.get(), 0, SEEK_SET) != 0) error = base::lastError();
  if (error) return base::Outcome::transient(sendError(name, error.message()));

  // Every address is an argument of its own after "--", so nothing in it can
  // become an option, and no shell ever sees it.
  std::vector<std::string> arguments = {name, "-i", "-f",
                                        envelopeFrom.empty() ? "<>" : envelopeFrom, "--"};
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
    return base::Outcome::failure(
        sendError(name, std::string("cannot run: ") + std::strerror(spawnError)), missing);
  }

  int status = 0;
  switch (waitUntil(pid, status, std::chrono::steady_clock::now() + noAnswerWithin_, error)) {
    case Waited::Ended:
      break;
    case Waited::Failed:
      return base::Outcome::transient(sendError(name, error.message()));
    case Waited::TimedOut:
      // Whatever the program had done with the mail so far, it did not say
      // "accepted": the Outbox tries the copy again later.
      endChild(pid);
      return base::Outcome::transient(
          sendError("sendmail: " + name,
                    "no answer within " + std::to_string(noAnswerWithin_.count()) + " s"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Outcome::done();

  std::string why;
  bool permanent = true;
  if (WIFEXITED(status)) {
    why = "exit status " + std::to_string(WEXITSTATUS(status));
    permanent = WEXITSTATUS(status) != EX_TEMPFAIL;
  } else {
    // A program killed by a signal did not decide anything about the mail.
    why = "killed by signal " + std::to_string(WTERMSIG(status));
    permanent = false;
  }
  if (const std::string said = firstLine(errors.get()); !said.empty()) why += ": " + said;
  return base::Outcome::failure(sendError(name, why), permanent);
}

}  // namespace trevasse::mailstore::transport
