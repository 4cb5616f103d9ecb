#pragma once

#include <string>

namespace trevasse::platform {

// Modal message boxes with one OK button, no icon and the title "Trevasse".
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;

  // Shows the text and returns once the box is closed.
  virtual void show(const std::string& text) = 0;

  // Shows the text (also on standard error) and, once the box is closed, ends
  // the program at once with a non-zero status: no settings are written and
  // the session is not logged off. Never returns.
  [[noreturn]] virtual void fatal(const std::string& text) = 0;
};

}  // namespace trevasse::platform
