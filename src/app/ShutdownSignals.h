#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace trevasse::app {

// Turns SIGTERM and SIGINT into a call of `onSignal` on the event loop, and
// SIGHUP (an operator's "read the settings again", and also the end of the
// terminal the station was started from) into a call of `onReload`. The
// signal handler only writes one byte to a pipe; the event loop reads it and
// makes the call, so the work runs as ordinary code between events, never
// inside the handler.
//
// One instance at a time; it restores the default handlers when it ends.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> onSignal, std::function<void()> onReload = {});
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether a shut-down signal has come. A long wait inside a tick (a mail
  // server that stalls) asks this, since the event loop cannot run then.
  static bool requested();

 private:
  void drain();

  std::function<void()> onSignal_;
  std::function<void()> onReload_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace trevasse::app
