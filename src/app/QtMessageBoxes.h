#pragma once

#include <functional>
#include <string>

#include "platform/MessageBoxes.h"

namespace trevasse::app {

// Ends the program after a fatal message. The program's own terminator calls
// _exit, so no destructor and no shut-down step runs; a terminator must not
// return.
using Terminator = std::function<void(int status)>;

// The program's terminator: _exit(status).
[[noreturn]] void exitAtOnce(int status);

// What a terminator throws when it cannot end the process (the window tests
// do). The error guards let it pass, so it unwinds straight to whoever called
// into the program, exactly as far as _exit would have gone.
struct ProgramEnd {
  int status;
};

// Message boxes on QMessageBox: modal, one OK button, no icon, the title
// "Trevasse". A box sits over the window that is active when it opens.
class QtMessageBoxes final : public platform::MessageBoxes {
 public:
  explicit QtMessageBoxes(Terminator terminate = exitAtOnce);

  void show(const std::string& text) override;

  // Writes the text to standard error first, so that an unattended station
  // leaves a trace of why it stopped, then shows it and ends with status 1.
  [[noreturn]] void fatal(const std::string& text) override;

 private:
  Terminator terminate_;
};

// Runs one entry point of the program (the load, a tick, a menu command, the
// unload). An exception that nothing below caught ends the program as a fatal
// message with the exception's own text.
void runGuarded(platform::MessageBoxes& boxes, const std::function<void()>& work);

}  // namespace trevasse::app
