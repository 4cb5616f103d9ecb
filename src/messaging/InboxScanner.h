#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "model/Model.h"

namespace trevasse::messaging {

// What the main window's timer drives. The window creates it on its first
// tick (creating it logs on to the messaging session) and ends it from its
// unload (which logs off).
class InboxScanner {
 public:
  virtual ~InboxScanner() = default;

  // Walks the Inbox once and handles every unread message. A failure of the
  // mail store comes as model::MessagingError, which the tick shows and logs;
  // the next tick tries again.
  virtual void scan() = 0;

  // The open messaging session, for what the window offers besides the scan
  // (choosing forward targets in its address book).
  [[nodiscard]] virtual std::shared_ptr<model::Session> session() const = 0;

  // A descriptor that becomes readable when a message may have arrived in the
  // Inbox, so that a scan can start at once; -1 when the Inbox cannot tell
  // (the timer then finds new mail) or is not open yet. arrivalsSeen()
  // empties it again.
  [[nodiscard]] virtual int arrivalNotifier() const { return -1; }
  virtual void arrivalsSeen() {}

  // The mail store has been failing since `began`, an hour or more; `line`
  // says how it fails now. Told once per outage.
  virtual void longOutage(const std::string& /*line*/,
                          std::chrono::system_clock::time_point /*began*/) {}

  // The end of the object: logs off. Runs from the window's unload only, never
  // from a destructor, so a fatal end of the program never logs off.
  virtual void unload() = 0;
};

// Creates the scanner; it ends the program with a fatal message when the
// profile cannot work, and otherwise returns an object that logs on (again)
// by itself until the log-on goes through.
using InboxScannerFactory = std::function<std::unique_ptr<InboxScanner>()>;

}  // namespace trevasse::messaging
