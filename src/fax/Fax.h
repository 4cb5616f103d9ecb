#pragma once

#include <string>

#include "forwarding/Forwarder.h"
#include "journal/Completion.h"
#include "platform/FilePrinter.h"
#include "platform/MessageBoxes.h"
#include "platform/TempFolder.h"
#include "platform/StationView.h"
#include "settings/SharedState.h"

namespace trevasse::fax {

// What a fax's handling reaches: the shared state (CurMessage and the
// attachment handles), the main window, the message boxes, the print system,
// the temporary folder, the completion place and the forwarder.
struct FaxServices {
  settings::SharedState& state;
  platform::StationView& window;
  platform::MessageBoxes& boxes;
  platform::FilePrinter& printer;
  platform::TempFolder& tempFolder;
  journal::Completion& completion;
  forwarding::Forwarder& forwarder;
};

// Recognises a fax by the scan rule and has it printed and forwarded. Every
// operation works on state.CurMessage.
class Fax {
 public:
  explicit Fax(FaxServices services) : services_(services) {}

  // Whether CurMessage is a fax by the rule Method ("EMAIL": one of its
  // recipients has the address type Param; "DOCUMENTTYPE": its own type is
  // Param; both compared in upper case). A fax is printed when mnuPrint is
  // checked and forwarded when mnuFoward is checked and enabled; the result is
  // that of the last of the two that ran, and false for a fax with neither on.
  bool Scan(const std::string& Method, const std::string& Param);

  // Saves each attachment to the temporary folder and hands the file to the
  // print system; once all are accepted, the fax is done as far as printing
  // goes (see journal::Completion). True on every path that returns, a failed
  // attachment included, so that a fax never falls to the mail branch.
  bool FPrint();

  // Forwards one copy of the fax.
  bool FFoward();

 private:
  bool handle();
  // Saves and prints one attachment; false when a step failed (it has been
  // reported to the completion place).
  bool printAttachment(int position, const std::string& step);
  void status(const std::string& text) { services_.window.status().setText(text); }

  FaxServices services_;
};

}  // namespace trevasse::fax
