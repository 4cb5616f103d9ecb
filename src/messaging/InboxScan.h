#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "fax/FaxPrinter.h"
#include "forwarding/Forwarder.h"
#include "handling/Completion.h"
#include "messaging/InboxScanner.h"
#include "model/Model.h"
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
  fax::FaxPrinter& faxPrinter;
  printing::MailPrintout& mailPrintout;
  forwarding::Forwarder& forwarder;
};

// The program's one inbox scan: it owns the messaging session and walks the
// Inbox at every tick, handing each unread message to the handlers that are
// switched on for it.
//
// Constructing it logs on; a failed log-on ends the program through a fatal
// message box, so a constructed object always has an open session. Its end is
// unload() (log off), called by the window's unload only: the destructor does
// nothing of the kind, so a fatal end of the program never logs off.
class InboxScan : public InboxScanner {
 public:
  InboxScan(InboxScanServices services, const settings::StationConfig& config);

  void scan() override;
  [[nodiscard]] std::shared_ptr<model::Session> session() const override { return session_; }
  [[nodiscard]] int arrivalNotifier() const override {
    return inbox_ ? inbox_->arrivalNotifier() : -1;
  }
  void arrivalsSeen() override {
    if (inbox_) inbox_->arrivalsSeen();
  }
  void unload() override;

 private:
  // Creates the session object, logs on with the configured profile (or the
  // messaging component's own choice when none is configured) and opens the
  // Inbox. False when the session or the Inbox could not be had (a box has
  // said which). A failed log-on with a configured profile ends the program.
  bool logon();
  // Handles one unread message: a fax is printed and forwarded, any other
  // mail only with "Proceed with all mail" on.
  void handle(model::MailItem& message);
  [[nodiscard]] bool forwardingOn() const;
  // Whether the message is a fax; a message found not to be one is not
  // judged (nor parsed) again in this run, since the rule does not change.
  bool judgeFax(model::MailItem& message);

  InboxScanServices services_;
  const settings::StationConfig& config_;
  std::shared_ptr<model::Session> session_;
  std::shared_ptr<model::Folder> inbox_;
  std::unordered_set<std::string> notFaxes_;
  bool unloaded_ = false;
};

}  // namespace trevasse::messaging
