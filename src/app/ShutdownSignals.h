#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace trevasse::app {

// Turns SIGTERM, SIGINT and SIGHUP (the end of a terminal or login session)
// into a call on the event loop. The signal handler only writes one byte to a
// pipe; the event loop reads it and calls `onSignal`, so the shut-down runs as
// ordinary code between events, never inside the handler.
//
// One instance at a time; it restores the default handlers when it ends.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether a shut-down signal has come. A long wait inside a tick (a mail
  // server that stalls) asks this, since the event loop cannot run then.
  static bool requested();

 private:
  void drain();

  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace trevasse::app
