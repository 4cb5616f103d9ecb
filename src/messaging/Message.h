#pragma once

#include <memory>
#include <string>

#include "fax/Fax.h"
#include "messaging/InboxScanner.h"
#include "model/Model.h"
#include "printing/MailPrintout.h"

namespace trevasse::messaging {

// What the Message object reaches: all that its Fax object reaches, the
// factory that creates the messaging session, and the mail printout.
struct MessageServices {
  fax::FaxServices fax;
  model::ObjectFactory& factory;
  printing::MailPrintout& printout;
};

// The program's one Message object: it owns the messaging session and walks
// the Inbox at every tick.
//
// Constructing it logs on; a failed log-on ends the program through a fatal
// message box, so a constructed object always has an open session. Its end is
// unload() (log off, release the Fax object), called by the window's unload
// only: the destructor does nothing of the kind, so a fatal end of the program
// never logs off.
class Message : public InboxScanner {
 public:
  explicit Message(MessageServices services);

  // Closes the session. Always false.
  bool logoff();
  // Creates the session object, logs on with the configured profile (or the
  // messaging component's own choice when none is configured) and keeps the
  // session, its Inbox and the Inbox's messages in the shared state. True
  // when all three were obtained. A failed log-on with a configured profile
  // ends the program; a missing Inbox or message collection is shown first.
  bool logon();
  bool Scan(platform::StationView& Display, const std::string& Method,
            const std::string& Param) override;
  // Prints CurMessage as a mail page.
  void MPrint();
  // Forwards one copy of CurMessage as a mail.
  void MFoward();

  void unload() override;

 private:
  fax::Fax& fax();

  MessageServices services_;
  std::unique_ptr<fax::Fax> Fax_;
  bool unloaded_ = false;
};

}  // namespace trevasse::messaging
