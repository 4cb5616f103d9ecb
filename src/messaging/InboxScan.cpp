#include "messaging/InboxScan.h"

#include <exception>

#include "fax/FaxRecognition.h"
#include "model/MessagingError.h"
#include "platform/Log.h"

namespace trevasse::messaging {
namespace {

constexpr const char* kProgId = "Mapi.Session";
// The journal's step for reading a message's content.
constexpr const char* kReadStep = "read";

}  // namespace

InboxScan::InboxScan(InboxScanServices services, const settings::StationConfig& config)
    : services_(services), config_(config) {
  if (!logon()) services_.boxes.fatal("Can't Initialize Message Class");
}

bool InboxScan::logon() {
  platform::MessageBoxes& boxes = services_.boxes;

  session_ = services_.factory.createObject(kProgId);
  if (!session_) return false;

  if (!config_.profile || config_.profile->empty()) {
    session_->logon();
  } else {
    try {
      session_->logon(*config_.profile);
    } catch (const std::exception& error) {
      platform::logLine("log-on: " + *config_.profile + ": " + error.what());
      boxes.fatal("Can't logon with the profile specified");
    }
  }

  inbox_ = session_->inbox();
  if (!inbox_) {
    boxes.show("Can't access Inbox folder");
    return false;
  }
  if (!inbox_->messages()) {
    boxes.show("Can't access the message collection");
    return false;
  }

  // What a crash left half done is picked up from here on. A journal that
  // cannot be compacted is still appended to; its trouble is only logged.
  if (const base::Outcome compacted = services_.completion.journal().compact();
      compacted.failed()) {
    platform::logLine(compacted.reason());
  }
  return true;
}

void InboxScan::scan() {
  handling::Completion& completion = services_.completion;
  platform::StatusBar& statusBar = services_.view.status();

  completion.beginScan();
  statusBar.setText("Scan...");
  // A large Inbox's listing is read behind the window: until it is there the
  // tick returns at once, and the reading's end starts the next scan.
  if (inbox_ && !inbox_->listingReady()) return;
  const std::shared_ptr<model::MessageCollection> messages = inbox_ ? inbox_->messages() : nullptr;
  if (!messages) return;

  for (std::shared_ptr<model::MailItem> message = messages->first(); message;
       message = messages->next()) {
    // A message that could not be read for good is not read again in this run.
    if (message->unread() && !completion.failedForGood(*message, kReadStep)) {
      try {
        handle(*message);
      } catch (const model::MessagingError& error) {
        // One message that cannot be read (a file no one may open, a message
        // the server refuses, one over a limit) must not hide the messages
        // after it. A transient failure, such as a lost connection, would
        // strike every later message too, so it still ends the scan.
        if (!error.permanent()) throw;
        completion.stepFailed(*message, kReadStep, error.what(), true);
      }
    }
    statusBar.setText("Scan...");
  }

  // A step that failed in this scan stays in view for the person at the
  // station, instead of "Ready".
  statusBar.setText(completion.scanFailure().value_or("Ready"));
}

bool InboxScan::judgeFax(model::MailItem& message) {
  const std::string identity = message.identity();
  if (notFaxes_.count(identity) > 0) return false;
  const bool isFax = fax::isFax(config_.scanRule, message, services_.boxes);
  // Under a rule that is no rule its box is shown at every message, so
  // nothing is remembered then.
  if (!isFax && fax::ruleIsValid(config_.scanRule)) notFaxes_.insert(identity);
  return isFax;
}

void InboxScan::handle(model::MailItem& message) {
  const bool isFax = judgeFax(message);
  if (!isFax && !services_.view.allMailOption().checked()) return;

  if (services_.view.printOption().checked()) {
    if (isFax) {
      services_.faxPrinter.print(message);
    } else {
      services_.mailPrintout.print(message);
    }
  }
  // When printing failed in this tick, forwarding waits for the next one, so
  // that a message's handling goes step by step in its order.
  if (forwardingOn() && !services_.completion.failedInThisScan(message)) {
    services_.forwarder.forward(*session_, message,
                                isFax ? handling::MessageKind::Fax : handling::MessageKind::Mail);
  }
}

bool InboxScan::forwardingOn() const {
  const platform::MenuItem& option = services_.view.forwardOption();
  return option.checked() && option.enabled();
}

void InboxScan::unload() {
  if (unloaded_) return;
  unloaded_ = true;
  // The window goes on with its own shut-down whatever the session says.
  try {
    if (session_) session_->logoff();
  } catch (const model::MessagingError& error) {
    platform::logLine(std::string("log-off: ") + error.what());
  }
  inbox_.reset();
  session_.reset();
}

}  // namespace trevasse::messaging
