#include "messaging/Message.h"

#include <exception>

#include "model/MessagingError.h"
#include "platform/Log.h"

namespace trevasse::messaging {
namespace {

constexpr const char* kProgId = "Mapi.Session";
constexpr const char* kNoProfile = "Not Found";
// The journal's step for reading a message's content.
constexpr const char* kReadStep = "read";

}  // namespace

Message::Message(MessageServices services) : services_(services) {
  if (!logon()) services_.fax.boxes.fatal("Can't Initialize Message Class");
}

bool Message::logon() {
  settings::SharedState& state = services_.fax.state;
  platform::MessageBoxes& boxes = services_.fax.boxes;

  state.MapiSession = services_.factory.createObject(kProgId);
  if (!state.MapiSession) return false;

  if (state.IniProfile == kNoProfile || state.IniProfile.empty()) {
    state.MapiSession->logon();
  } else {
    try {
      state.MapiSession->logon(state.IniProfile, false);
    } catch (const std::exception& error) {
      platform::logLine("log-on: " + state.IniProfile + ": " + error.what());
      boxes.fatal("Can't logon with the profile specified");
    }
  }

  state.InboxFolder = state.MapiSession->inbox();
  if (!state.InboxFolder) {
    boxes.show("Can't access Inbox folder");
    return false;
  }
  state.InboxMessages = state.InboxFolder->messages();
  if (!state.InboxMessages) {
    boxes.show("Can't access the message collection");
    return false;
  }

  // What a crash left half done is picked up from here on. A journal that
  // cannot be compacted is still appended to; its trouble is only logged.
  if (const std::string error = services_.fax.completion.journal().compact(); !error.empty()) {
    platform::logLine(error);
  }
  return true;
}

bool Message::logoff() {
  if (services_.fax.state.MapiSession) services_.fax.state.MapiSession->logoff();
  return false;
}

bool Message::Scan(platform::StationView& Display, const std::string& Method,
                   const std::string& Param) {
  settings::SharedState& state = services_.fax.state;
  journal::Completion& completion = services_.fax.completion;
  platform::StatusBar& statusBar = Display.status();

  completion.beginScan();
  statusBar.setText("Scan...");
  state.InboxMessages = state.InboxFolder ? state.InboxFolder->messages() : nullptr;
  if (!state.InboxMessages) return false;

  state.CurMessage = state.InboxMessages->first();
  while (state.CurMessage) {
    // A message that could not be read for good is not read again in this run.
    if (state.CurMessage->unread() && !completion.failedForGood(*state.CurMessage, kReadStep)) {
      try {
        if (Display.allMailOption().checked()) {
          if (!fax().Scan(Method, Param)) {
            if (Display.printOption().checked()) MPrint();
            const bool checked = Display.forwardOption().checked();
            const bool enabled = Display.forwardOption().enabled();
            // A mail whose printing failed in this tick is forwarded at a later one.
            if (checked && enabled && !completion.failedInThisScan(*state.CurMessage)) MFoward();
          }
        } else {
          fax().Scan(Method, Param);
        }
      } catch (const model::MessagingError& error) {
        // One message that cannot be read (a file no one may open, a message
        // the server refuses, one over a limit) must not hide the messages
        // after it. A transient failure, such as a lost connection, would
        // strike every later message too, so it still ends the scan.
        if (!error.permanent()) throw;
        completion.stepFailed(*state.CurMessage, kReadStep, error.what(), true);
      }
    }
    state.CurMessage = state.InboxMessages->next();
    statusBar.setText("Scan...");
  }

  // A step that failed in this scan stays in view for the person at the
  // station, instead of "Ready".
  statusBar.setText(completion.scanFailure().value_or("Ready"));
  return false;
}

void Message::MPrint() { services_.printout.print(); }

void Message::MFoward() { services_.fax.forwarder.forward(journal::MessageKind::Mail); }

void Message::unload() {
  if (unloaded_) return;
  unloaded_ = true;
  // The window goes on with its own shut-down whatever the session says.
  try {
    logoff();
  } catch (const model::MessagingError& error) {
    platform::logLine(std::string("log-off: ") + error.what());
  }
  Fax_.reset();
}

fax::Fax& Message::fax() {
  if (!Fax_) Fax_ = std::make_unique<fax::Fax>(services_.fax);
  return *Fax_;
}

}  // namespace trevasse::messaging
