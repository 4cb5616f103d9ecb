#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/LogonBackoff.h"
#include "fax/FaxPrinter.h"
#include "forwarding/FailureAlerts.h"
#include "forwarding/Forwarder.h"
#include "handling/Completion.h"
#include "journal/CrashHistory.h"
#include "messaging/InboxScanner.h"
#include "model/Model.h"
#include "platform/FailureLog.h"
#include "platform/MessageBoxes.h"
#include "platform/StationView.h"
#include "printing/MailPrintout.h"
#include "settings/StationConfig.h"

namespace trevasse::messaging {

// What the inbox scan reaches: the factory that creates the messaging
// session, the window as the handlers see it, the message boxes, the place
// that completes messages, and the three handlers.
struct InboxScanServices {
  model::ObjectFactory& factory;
  platform::StationView& view;
  platform::MessageBoxes& boxes;
  handling::Completion& completion;
  // The crashes that messages caused in earlier runs.
  journal::CrashHistory& crashes;
  fax::FaxPrinter& faxPrinter;
  printing::MailPrintout& mailPrintout;
  forwarding::Forwarder& forwarder;
  // The clock that the pause after a refused log-on runs on.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The program's one inbox scan: it owns the messaging session and walks the
// Inbox at every tick, handing each unread message to the handlers that are
// switched on for it.
//
// Constructing it logs on. Only a profile that cannot work as written ends
// the program (through a fatal message box): a station that starts before
// its mail server, or whose password was changed, must go on by itself once
// the server answers or the password file is mended. So a log-on that failed
// for now is tried again at the next tick, and one the server refused (a
// wrong password, an untrusted certificate, an expired sign-in) only after a
// pause that doubles with each refusal (LogonBackoff), also when the refusal
// comes as a lost connection is opened again during a scan. Meanwhile the
// status bar says why and when the next try comes, and no tick reaches the
// server. Its end is unload() (log off), called by the window's unload only:
// the destructor does nothing of the kind, so a fatal end never logs off.
class InboxScan : public InboxScanner {
 public:
  InboxScan(InboxScanServices services, const settings::StationConfig& config);
  ~InboxScan() override;
  InboxScan(const InboxScan&) = delete;
  InboxScan& operator=(const InboxScan&) = delete;

  void scan() override;
  // Nothing until a log-on has gone through.
  [[nodiscard]] std::shared_ptr<model::Session> session() const override {
    return inbox_ ? session_ : nullptr;
  }
  [[nodiscard]] int arrivalNotifier() const override {
    return inbox_ ? inbox_->arrivalNotifier() : -1;
  }
  void arrivalsSeen() override {
    if (inbox_) inbox_->arrivalsSeen();
  }
  void unload() override;
  void longOutage(const std::string& line, std::chrono::system_clock::time_point began) override {
    if (session_) alerts_.longOutage(*session_, line, began);
  }

 private:
  enum class Logon { Open, Waiting, Unusable };
  // Logs on with the configured profile (or the messaging component's own
  // choice when none is configured) and opens the Inbox. Unusable when the
  // Inbox could not be had (a box has said which); Waiting when the log-on
  // failed and is to be tried again. A profile that cannot work ends the
  // program.
  Logon logon();
  // Walks the Inbox once.
  void walk();
  // Shows and logs why the log-on failed, and when it comes again.
  void waitAfter(const model::MessagingError& failure);
  // The server took the station: any pause, waiting text and outage end.
  void logonWorked();
  // Handles one unread message: a fax is printed and forwarded, any other
  // mail only with "Proceed with all mail" on. The work is done in the
  // message's crash scope, so that a crash during it is laid at its door.
  void handle(model::MailItem& message);
  void handleGuarded(model::MailItem& message);
  // Leaves a message alone for good that crashed the station too often.
  void setAside(model::MailItem& message);
  [[nodiscard]] bool forwardingOn() const;
  // Whether the message is a fax; a message found not to be one is not
  // judged (nor parsed) again in this run, since the rule does not change.
  bool judgeFax(model::MailItem& message);
  // Has the failures that need a person mailed to the profile's AlertTo.
  void watchFailures();

  InboxScanServices services_;
  const settings::StationConfig& config_;
  std::shared_ptr<model::Session> session_;
  std::shared_ptr<model::Folder> inbox_;
  std::unordered_set<std::string> notFaxes_;
  forwarding::FailureAlerts alerts_;
  base::LogonBackoff backoff_;
  // What the status bar says while the log-on waits for its next try.
  std::string waiting_;
  // A log-on that fails at every try is logged once, then hourly, and its
  // end once ("imap: office: logged in again after 12 s").
  platform::FailureLog logonFailures_;
  std::string lastLogonFailure_;
  // Since when the log-on has been failing, and whether that was told.
  std::optional<std::chrono::system_clock::time_point> logonFailingSince_;
  bool logonOutageTold_ = false;
  // The constructor's log-on failed: it was the first tick's try.
  bool triedInThisTick_ = false;
  bool unloaded_ = false;
};

}  // namespace trevasse::messaging
