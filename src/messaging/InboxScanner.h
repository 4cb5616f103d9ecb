#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/StationView.h"

namespace trevasse::messaging {

// What the main window's timer drives: the window's one Message object. The
// window creates it on its first tick (creating it logs on to the messaging
// session) and ends it from its unload (which logs off).
class InboxScanner {
 public:
  virtual ~InboxScanner() = default;

  // Walks the Inbox once and handles every unread message. The result is
  // always false; the tick ignores it. A failure of the mail store comes as
  // model::MessagingError, which the tick shows and logs; the next tick tries
  // again.
  virtual bool Scan(platform::StationView& Display, const std::string& Method,
                    const std::string& Param) = 0;

  // The end of the object: logs off. Runs from the window's unload only, never
  // from a destructor, so a fatal end of the program never logs off.
  virtual void unload() = 0;
};

// Creates the Message object; it ends the program with a fatal message when
// the log-on fails, so it returns a working object or nothing at all.
using InboxScannerFactory = std::function<std::unique_ptr<InboxScanner>()>;

}  // namespace trevasse::messaging
