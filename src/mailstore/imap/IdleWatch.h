#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/EventSignal.h"
#include "base/UniqueFd.h"

namespace trevasse::mailstore::imap {

class ImapConnection;

// Watches the store's folder for new mail on a second connection of its own,
// held in IDLE by a worker thread, so that the station can scan as soon as a
// message arrives instead of at its next tick. The window waits on notifier()
// with the rest of its events; nothing here ever blocks the caller's thread.
//
// The watch only ever adds scans: the timer still finds everything. So when
// the watch fails it goes quiet rather than insist: a connection that was
// watching and is lost is opened once more at once; any other failure ends
// the watch until the store's own connection has listed the folder again, and
// a refused log-in (or certificate) until that connection has logged in anew,
// so a wrong password is never tried more often than the store itself tries it.
class IdleWatch {
 public:
  // Starts watching with a companion of `main` (same account and password).
  explicit IdleWatch(const ImapConnection& main);
  // Stops the worker at once, whatever it waits for, and closes its connection.
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Readable when a message may have arrived, and each time the watch
  // (re)begins: what came while no one watched is looked for too.
  [[nodiscard]] int notifier() const { return arrivals_.fd(); }
  // Empties the notifier until the next sign of news.
  void drain();

  // The store's own connection has just listed the folder, and has opened
  // `sessionsOpened` sessions so far: a watch that ended begins again where
  // the rules above allow.
  void listed(std::uint64_t sessionsOpened);

 private:
  void run();
  void signal();
  void pause(std::chrono::milliseconds wait);
  // Logs a failure of the watch once, not again while it repeats itself.
  void report(const std::string& text);

  base::EventSignal arrivals_;
  base::EventSignal stop_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ImapConnection> connection_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = true;
  std::uint64_t mainSessions_ = 0;
  // The main connection's session count when the watch's log-in was refused.
  std::optional<std::uint64_t> refusedAt_;
  std::string reported_;

  std::thread worker_;
};

}  // namespace trevasse::mailstore::imap
