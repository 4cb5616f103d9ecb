#include "base/EventSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace trevasse::base {

EventSignal::EventSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void EventSignal::raise() const {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and it is readable then.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void EventSignal::drain() const {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace trevasse::base
