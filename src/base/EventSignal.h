#pragma once

#include "base/UniqueFd.h"

namespace trevasse::base {

// A signal from one thread to another that waits for it with poll or epoll
// beside other descriptors (a socket, the window's event loop): an eventfd,
// readable from the first raise() until drain(). Raises before a drain
// count as one.
class EventSignal {
 public:
  // Throws std::system_error when the system has no descriptor to give.
  EventSignal();

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Never blocks; safe from any thread.
  void raise() const;
  void drain() const;

 private:
  UniqueFd fd_;
};

}  // namespace trevasse::base
