#include "app/ShutdownSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace trevasse::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends. The handler can reach nothing but plain globals.
int pipeRead = -1;
int pipeWrite = -1;
// An atomic rather than a sig_atomic_t: workers (a long conversion) ask
// requested() from their own threads. A lock-free atomic is as safe in a
// signal handler.
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The byte each signal writes into the pipe.
constexpr char kShutDown = 1;
constexpr char kReload = 2;

extern "C" void noteSignal(int signal) {
  const int saved = errno;
  if (signal != SIGHUP) signalled = 1;
  const char byte = signal == SIGHUP ? kReload : kShutDown;
  // A full pipe already holds a pending request, so a failed write loses
  // nothing.
  if (::write(pipeWrite, &byte, 1) < 0) {
  }
  errno = saved;
}

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal, std::function<void()> onReload)
    : onSignal_(std::move(onSignal)), onReload_(std::move(onReload)) {
  if (pipeRead != -1) throw std::logic_error("signals: shut-down signals are handled already");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("signals: pipe: ") + std::strerror(errno));
  }
  pipeRead = ends[0];
  pipeWrite = ends[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipeRead, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { drain(); });
  for (const int signal : kSignals) setHandler(signal, noteSignal);
}

bool ShutdownSignals::requested() { return signalled != 0; }

ShutdownSignals::~ShutdownSignals() {
  for (const int signal : kSignals) setHandler(signal, SIG_DFL);
  notifier_.reset();
  ::close(pipeRead);
  ::close(pipeWrite);
  pipeRead = pipeWrite = -1;
}

void ShutdownSignals::drain() {
  char bytes[64];
  bool shutDown = false;
  bool reload = false;
  for (ssize_t got; (got = ::read(pipeRead, bytes, sizeof bytes)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) (bytes[i] == kReload ? reload : shutDown) = true;
  }
  // A shut-down asked for at the same time makes the reload moot.
  if (shutDown) {
    if (onSignal_) onSignal_();
  } else if (reload && onReload_) {
    onReload_();
  }
}

}  // namespace trevasse::app
