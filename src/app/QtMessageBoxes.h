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

// Whether no one is there to answer a box: the environment variable
// TREVASSE_UNATTENDED is 1 (a service manager's unit sets it).
bool runsUnattended();

// Message boxes on QMessageBox: modal, one OK button, no icon, the title
// "Trevasse". A box sits over the window that is active when it opens. Every
// box is also a line on standard error, so that a station nobody watches
// leaves a trace of what it would have said.
//
// Unattended, no box is shown: a box nobody answers would stop the station
// for good. A non-fatal one goes on as if OK had been pressed; a fatal one
// ends the program at once.
class QtMessageBoxes final : public platform::MessageBoxes {
 public:
  explicit QtMessageBoxes(Terminator terminate = exitAtOnce, bool unattended = runsUnattended());

  void show(const std::string& text, const std::string& reason = {}) override;

  // Writes the text and the reason to standard error first, then shows them
  // and ends with status 1.
  [[noreturn]] void fatal(const std::string& text, const std::string& reason = {}) override;

 private:
  Terminator terminate_;
  bool unattended_;
};

// Closes the box or dialog that is open, if any, as if it had been
// cancelled: a shut-down request must not wait for someone to answer it.
void closeOpenBox();

// Runs one entry point of the program (the load, a tick, a menu command, the
// unload). An exception that nothing below caught ends the program as a fatal
// message with the exception's own text.
void runGuarded(platform::MessageBoxes& boxes, const std::function<void()>& work);

}  // namespace trevasse::app
