#include "messaging/InboxScan.h"

#include <exception>
#include <utility>

#include "base/CrashRecord.h"
#include "fax/FaxRecognition.h"
#include "model/MessagingError.h"
#include "platform/Log.h"
#include "platform/TimeText.h"

namespace trevasse::messaging {
namespace {

constexpr const char* kProgId = "Mapi.Session";
// The journal's step for reading a message's content.
constexpr const char* kReadStep = "read";
// Where the log-on's failures are counted (platform::FailureLog).
constexpr const char* kLogonPlace = "log-on";

}  // namespace

InboxScan::InboxScan(InboxScanServices services, const settings::StationConfig& config)
    : services_(std::move(services)),
      config_(config),
      alerts_(services_.completion),
      logonFailures_([this] { return services_.now(); }) {
  session_ = services_.factory.createObject(kProgId);
  if (!session_) services_.boxes.fatal("Can't Initialize Message Class");
  watchFailures();
  const Logon logon = this->logon();
  if (logon == Logon::Unusable) services_.boxes.fatal("Can't Initialize Message Class");
  triedInThisTick_ = logon == Logon::Waiting;
}

InboxScan::~InboxScan() {
  // The hooks would outlive the alerts they call.
  services_.completion.onPermanentFailure({});
  services_.completion.onLongOutage({});
}

void InboxScan::watchFailures() {
  services_.completion.onPermanentFailure(
      [this](const model::MailItem& message, const handling::PermanentFailure& failure) {
        if (session_) alerts_.permanentFailure(*session_, message, failure);
      });
  services_.completion.onLongOutage(
      [this](const std::string&, const std::string& line,
             std::chrono::system_clock::time_point began) { longOutage(line, began); });
}

InboxScan::Logon InboxScan::logon() {
  platform::MessageBoxes& boxes = services_.boxes;
  const std::string profile = config_.profile.value_or("");

  try {
    if (profile.empty()) {
      session_->logon();
    } else {
      session_->logon(profile);
    }
  } catch (const model::ProfileError& error) {
    // The messaging component's own choice of profile has no handler: what
    // it raises ends the program with its own text. The box's line is the
    // log's, so the reason goes with it.
    if (profile.empty()) throw;
    boxes.fatal("Can't logon with the profile specified", error.what());
  } catch (const model::MessagingError& error) {
    waitAfter(error);
    return Logon::Waiting;
  } catch (const std::exception& error) {
    if (profile.empty()) throw;
    boxes.fatal("Can't logon with the profile specified", error.what());
  }
  logonWorked();

  inbox_ = session_->inbox();
  if (!inbox_) {
    boxes.show("Can't access Inbox folder");
    return Logon::Unusable;
  }
  // A large Inbox is still being listed behind the window; the walk waits
  // for it rather than the start-up.
  if (inbox_->listingReady() && !inbox_->messages()) {
    inbox_.reset();
    boxes.show("Can't access the message collection");
    return Logon::Unusable;
  }

  // What a crash left half done is picked up from here on. A journal that
  // cannot be compacted is still appended to; its trouble is only logged.
  if (const base::Outcome compacted = services_.completion.journal().compact();
      compacted.failed()) {
    platform::logLine(compacted.reason());
  }
  if (const base::Outcome loaded = services_.crashes.load(); loaded.failed()) {
    platform::logLine(loaded.reason());
  }
  return Logon::Open;
}

void InboxScan::waitAfter(const model::MessagingError& failure) {
  // The log line is the same at every try for the same cause, so that a
  // long outage can be told in one line and a count; the time of the next
  // try is for the status bar alone.
  const std::string reason = failure.what();
  // A log-on that has failed for an hour is told once; with no log-on
  // there is no Outbox yet, so the alert goes out with the first one.
  const auto now = services_.now();
  if (!logonFailingSince_) logonFailingSince_ = now;
  if (!logonOutageTold_ && now - *logonFailingSince_ >= std::chrono::hours(1)) {
    logonOutageTold_ = true;
    longOutage(reason, *logonFailingSince_);
  }
  lastLogonFailure_ = reason;
  if (failure.permanent()) {
    const auto nextTry = backoff_.refused(now, session_->logonRetryBase());
    logonFailures_.failed(kLogonPlace, reason + "; next try after a pause");
    waiting_ = reason + "; next try at " +
               platform::clockText(nextTry, services_.now(), platform::ClockPrecision::Seconds);
  } else {
    logonFailures_.failed(kLogonPlace, reason + "; retrying");
    waiting_ = reason + "; retrying";
  }
  services_.view.status().setText(waiting_);
}

void InboxScan::scan() {
  // An ended session is never opened again.
  if (unloaded_) return;
  // Between the tries of a log-on, a tick only keeps saying why it waits.
  const bool justTried = std::exchange(triedInThisTick_, false);
  if (justTried || !backoff_.allows(services_.now())) {
    services_.view.status().setText(waiting_);
    return;
  }
  if (!inbox_) {
    const Logon logon = this->logon();
    if (logon == Logon::Unusable) services_.boxes.fatal("Can't Initialize Message Class");
    if (logon == Logon::Waiting) return;
  }
  try {
    walk();
  } catch (const model::LogonRefused& refused) {
    // A lost connection was opened again and the server refused the log-in
    // this time; the session stays, and its next try waits the pause.
    waitAfter(refused);
    return;
  }
  // The walk reached the server, so whatever refusal came before is over.
  logonWorked();
}

void InboxScan::logonWorked() {
  if (logonFailures_.failing(kLogonPlace)) {
    logonFailures_.recovered(kLogonPlace,
                             platform::failureHead(lastLogonFailure_) + ": logged in again");
  }
  backoff_.succeeded();
  waiting_.clear();
  logonFailingSince_.reset();
  logonOutageTold_ = false;
}

void InboxScan::walk() {
  handling::Completion& completion = services_.completion;
  platform::StatusBar& statusBar = services_.view.status();

  completion.beginScan();
  alerts_.retry(*session_);
  statusBar.setText("Scan...");
  // A large Inbox's listing is read behind the window: until it is there the
  // tick returns at once, and the reading's end starts the next scan.
  if (inbox_ && !inbox_->listingReady()) return;
  const std::shared_ptr<model::MessageCollection> messages = inbox_ ? inbox_->messages() : nullptr;
  if (!messages) return;

  for (std::shared_ptr<model::MailItem> message = messages->first(); message;
       message = messages->next()) {
    const bool unread = message->unread();
    if (unread) completion.unreadSeen(*message);
    // A message that could not be read for good is not read again in this run.
    if (unread && !completion.failedForGood(*message, kReadStep)) {
      try {
        handleGuarded(*message);
      } catch (const model::LogonRefused&) {
        // The server refused the station, not this message.
        throw;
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

  completion.scanEnded(session_->waitingCopies());
  // A step that failed in this scan stays in view for the person at the
  // station, instead of "Ready".
  statusBar.setText(completion.scanFailure().value_or("Ready"));
}

void InboxScan::handleGuarded(model::MailItem& message) {
  const std::string identity = message.identity();
  if (services_.crashes.setAside(identity)) {
    setAside(message);
    return;
  }
  {
    // Work handed to another thread (a document prepared beside the window)
    // takes the scope along.
    const base::CrashScope scope(identity);
    handle(message);
  }
  if (services_.completion.completedInThisScan(message)) services_.crashes.forget(identity);
}

void InboxScan::setAside(model::MailItem& message) {
  journal::CrashHistory& crashes = services_.crashes;
  const std::string identity = message.identity();
  const bool tell = !crashes.told(identity);
  services_.completion.setAside(message, kReadStep, "read: " + crashes.reason(identity), tell);
  if (tell) crashes.markTold(identity);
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
  services_.completion.handling(message,
                                isFax ? handling::MessageKind::Fax : handling::MessageKind::Mail);

  if (services_.view.printOption().checked()) {
    if (isFax) {
      services_.faxPrinter.print(message);
    } else {
      services_.mailPrintout.print(message);
    }
  }
  // Printing and forwarding are steps of their own: a printer that is down,
  // or a print that failed, does not keep the copy from the colleagues, and
  // each step saves the attachments it needs itself. Only a message that
  // printing has just completed is left alone: its journal entry is gone, so
  // forwarding would take it for one never forwarded.
  if (forwardingOn() && !services_.completion.completedInThisScan(message)) {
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
