#include "mailstore/imap/IdleWatch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "mailstore/imap/ImapConnection.h"
#include "model/MessagingError.h"
#include "platform/Log.h"

namespace trevasse::mailstore::imap {

namespace {

// A server that drops each watch right after it began must not be called
// again in a tight loop.
constexpr std::chrono::milliseconds kReopenPause{1000};

}  // namespace

IdleWatch::IdleWatch(const ImapConnection& main)
    : connection_(main.companion([this] { return stopping_.load(); }, stop_.fd())),
      mainSessions_(main.sessionsOpened()) {
  // The worker starts with every signal blocked, so the program's signals
  // (SIGTERM and the like, which its handlers note for the window) are
  // always taken by the window's thread.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    worker_ = std::thread([this] { run(); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

IdleWatch::~IdleWatch() {
  stopping_ = true;
  // Ends the worker's wait on the server at once, and its pause, if any.
  stop_.raise();
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void IdleWatch::signal() { arrivals_.raise(); }

void IdleWatch::drain() { arrivals_.drain(); }

void IdleWatch::listed(std::uint64_t sessionsOpened) {
  std::lock_guard<std::mutex> lock(mutex_);
  mainSessions_ = sessionsOpened;
  if (armed_ || (refusedAt_ && sessionsOpened <= *refusedAt_)) return;
  armed_ = true;
  refusedAt_.reset();
  wake_.notify_all();
}

void IdleWatch::pause(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

void IdleWatch::report(const std::string& text) {
  if (text == reported_) return;
  reported_ = text;
  platform::logLine(text);
}

void IdleWatch::run() {
  // The session of the companion for which the watch has begun, and whether
  // that session reached IDLE at all.
  std::uint64_t begunFor = 0;
  bool watched = false;
  auto news = [this] { signal(); };
  auto watching = [&] {
    if (connection_->sessionsOpened() == begunFor) return;
    begunFor = connection_->sessionsOpened();
    watched = true;
    reported_.clear();
    // Mail may have come while no connection watched: look once.
    signal();
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || armed_; });
      if (stopping_) return;
    }
    std::string failure;
    bool refused = false;
    try {
      for (;;) connection_->idle(news, watching);
    } catch (const model::MessagingError& error) {
      failure = error.what();
      refused = error.permanent();
    } catch (const std::exception& error) {
      failure = std::string("imap: the watch for new mail failed: ") + error.what();
    }
    if (stopping_) return;
    if (watched && !refused) {
      watched = false;
      report(failure + "; the watch for new mail is opened again");
      pause(kReopenPause);
      continue;
    }
    watched = false;
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    if (refused) {
      refusedAt_ = mainSessions_;
      report(failure + "; until the next log-on the timer alone looks for new mail");
    } else {
      report(failure + "; until the next scan the timer alone looks for new mail");
    }
  }
}

}  // namespace trevasse::mailstore::imap
