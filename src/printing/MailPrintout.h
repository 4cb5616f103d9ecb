#pragma once

#include "model/Model.h"

namespace trevasse::printing {

// Prints an ordinary mail as one page document (a print job of as many
// sheets as it needs, within a limit). The inbox scan calls it for
// an unread mail when "Proceed with all mail" and printing are both on.
//
// The page goes to the print system through handling::printOnce, as the
// handler step handling::Handler::Print: a page the print system has taken
// already is never printed again, and once it is taken the mail is done as
// far as printing goes (handling::Completion::handlerDone). A page that is
// refused or cannot be made is the step's failure; the mail stays unread,
// and its forwarding goes on as its own step. A failure of the mail store while
// the page is read may propagate as model::MessagingError.
class MailPrintout {
 public:
  virtual ~MailPrintout() = default;
  virtual void print(model::MailItem& mail) = 0;
};

}  // namespace trevasse::printing
