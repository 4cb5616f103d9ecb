#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "handling/Completion.h"
#include "model/Model.h"
#include "platform/FailureLog.h"

namespace trevasse::forwarding {

// Word to whoever looks after the station (the profile's AlertTo): one short
// plain-text mail per message that failed for good, and one per outage that
// has lasted an hour. An alert goes through the session's Outbox like a
// forwarded copy, so it carries the station's loop mark, waits there while
// the mail server is down and is sent once.
//
// An alert is noted in the journal under its message, so a restart, which
// tries the message once more and sees it fail again, does not tell of it a
// second time; the note goes with the message's entry once it is completed.
// What the message is (its content digest) is noted with it, as with any
// step: a message its store numbers anew is known again by its content, the
// note with it, and is not told of again under its new identity.
// A message that carries the station's own loop mark (one of its copies or
// alerts come back) is never alerted about, so alerts cannot breed alerts.
//
// An alert that cannot be stored yet (no log-on so far, an Outbox that
// cannot be written) waits in memory and is tried again at every scan.
class FailureAlerts {
 public:
  explicit FailureAlerts(handling::Completion& completion) : completion_(completion) {}

  // A step of `message` failed for good.
  void permanentFailure(model::Session& session, const model::MailItem& message,
                        const handling::PermanentFailure& failure);
  // A failure has lasted an hour since `began`; `line` is what fails now.
  void longOutage(model::Session& session, const std::string& line,
                  std::chrono::system_clock::time_point began);
  // Stores the alerts that could not be stored before.
  void retry(model::Session& session);

  // The journal's step that notes the alert about a message's failure.
  static std::string alertStep(const std::string& undone) { return "alert " + undone; }

 private:
  struct Alert {
    std::string subject;
    std::string text;
    std::string about;  // what the Outbox knows it by: the alert built again is the same
    std::optional<std::string> identity;  // the message whose journal notes it
    std::string step;
    std::string content;  // the message's digest, when it could be read
  };

  // Stores the alert in the Outbox, notes it and sends it; false when it
  // could not be stored.
  bool store(model::Session& session, const Alert& alert);
  void storeOrKeep(model::Session& session, Alert alert);

  handling::Completion& completion_;
  std::vector<Alert> waiting_;
  // The alerts' own trouble is logged here, and never becomes an alert.
  platform::FailureLog failures_;
};

}  // namespace trevasse::forwarding
