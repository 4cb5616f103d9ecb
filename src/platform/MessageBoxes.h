#pragma once

#include <string>

namespace trevasse::platform {

// Modal message boxes with one OK button, no icon and the title "Trevasse".
// A box keeps its fixed text; the reason, when one is known (the error that
// led to it, the file it is about), shows below it, so the person who reads
// the box learns why without looking for the log.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;

  // Shows the text and the reason, if any, and returns once the box is closed.
  virtual void show(const std::string& text, const std::string& reason = {}) = 0;

  // Shows the text and the reason (also on standard error) and, once the box
  // is closed, ends the program at once with a non-zero status: no settings
  // are written and the session is not logged off. Never returns.
  [[noreturn]] virtual void fatal(const std::string& text, const std::string& reason = {}) = 0;
};

// The box as one line of text: "text: reason", or the text alone.
inline std::string boxLine(const std::string& text, const std::string& reason) {
  return reason.empty() ? text : text + ": " + reason;
}

}  // namespace trevasse::platform
