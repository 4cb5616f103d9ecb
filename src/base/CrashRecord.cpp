#include "base/CrashRecord.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/RecordField.h"

namespace trevasse::base {
namespace {

constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

std::atomic<int> recordFd{-1};
// The actions that stood before ours, by signal number: they get the signal
// once the line is written.
std::array<struct sigaction, 32> previousActions{};

// The subject of the calling thread, for the handler, which may only read a
// plain pointer; its scope keeps it alive. The shared pointer is for handing
// the subject on to another thread.
thread_local const CrashSubject* currentSubject = nullptr;
thread_local std::shared_ptr<const CrashSubject> currentShared;

// A stack overflow leaves no stack to run the handler on; each thread that
// names a subject gets one of its own to run it on, unless it has one
// already (a sanitizer gives every thread its own, and frees it itself).
// The stack is given up before its memory goes with the thread.
constexpr std::size_t kHandlerStackBytes = 64 * 1024;

class HandlerStack {
 public:
  HandlerStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    memory_ = std::make_unique<char[]>(kHandlerStackBytes);
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kHandlerStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) memory_.reset();
  }
  ~HandlerStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  HandlerStack(const HandlerStack&) = delete;
  HandlerStack& operator=(const HandlerStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
};

void giveThreadAHandlerStack() { thread_local const HandlerStack stack; }

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Only async-signal-safe calls from here on: write, sigaction, raise.
void onCrashSignal(int signal, siginfo_t* info, void* /*context*/) {
  const int fd = recordFd.load();
  if (fd >= 0) {
    // One write for the whole line where it fits, so that a line is not
    // torn by another thread's crash at the same moment.
    std::array<char, 4096> line{};
    std::size_t used = 0;
    const CrashSubject* subject = currentSubject;
    const char* head = subject != nullptr ? subject->lineHead().data() : "crash\t\t";
    const std::size_t headSize = subject != nullptr ? subject->lineHead().size() : 7;
    std::array<char, 16> tail{};
    std::size_t tailSize = 0;
    {
      std::array<char, 8> digits{};
      std::size_t count = 0;
      for (int number = signal; number > 0 && count < digits.size(); number /= 10)
        digits[count++] = static_cast<char>('0' + number % 10);
      while (count > 0) tail[tailSize++] = digits[--count];
      for (const char c : std::string_view("\tend\n")) tail[tailSize++] = c;
    }
    if (headSize + tailSize <= line.size()) {
      std::memcpy(line.data(), head, headSize);
      std::memcpy(line.data() + headSize, tail.data(), tailSize);
      used = headSize + tailSize;
      writeAll(fd, line.data(), used);
    } else {
      writeAll(fd, head, headSize);
      writeAll(fd, tail.data(), tailSize);
    }
  }
  if (signal >= 0 && static_cast<std::size_t>(signal) < previousActions.size()) {
    ::sigaction(signal, &previousActions[static_cast<std::size_t>(signal)], nullptr);
  }
  // A fault strikes again when the instruction runs again, now under the
  // action that stood before; a signal that was sent is sent once more.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    giveThreadAHandlerStack();
    for (const int signal : kCrashSignals) {
      struct sigaction action {};
      action.sa_sigaction = onCrashSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, &previousActions[static_cast<std::size_t>(signal)]);
    }
  });
}

}  // namespace

void recordCrashesTo(int fd) {
  if (fd >= 0) installHandlers();
  recordFd.store(fd);
}

CrashSubject::CrashSubject(std::string_view identity)
    : identity_(identity), lineHead_("crash\t" + escapedField(identity) + "\t") {}

CrashScope::CrashScope(std::shared_ptr<const CrashSubject> subject)
    : subject_(std::move(subject)), outer_(currentSubject) {
  giveThreadAHandlerStack();
  currentSubject = subject_.get();
  std::swap(currentShared, subject_);
}

CrashScope::~CrashScope() {
  std::swap(currentShared, subject_);
  currentSubject = outer_;
}

std::shared_ptr<const CrashSubject> currentCrashSubject() { return currentShared; }

}  // namespace trevasse::base
