#pragma once

namespace trevasse::printing {

// Prints an ordinary mail as one page document: what Message.MPrint hands its
// work to. Whoever assembles the program hands the real one in; the inbox scan
// calls print() for an unread mail when "Proceed with all mail" and printing
// are both on.
//
// print() works on SharedState::CurMessage, and must:
//   - skip the printout when journal::Completion::done(message, Handler::Print)
//     says the page was already accepted (in this run or before a restart);
//   - otherwise print the page as one print job, and once the print system has
//     accepted it, call Completion::handlerDone(message, MessageKind::Mail,
//     Handler::Print), which records the page and completes the mail (marks it
//     read, fills the window's fields) once every handler switched on for it
//     has been done;
//   - when the job is refused, or the page cannot be made, call
//     Completion::stepFailed(message, stepOf(Handler::Print), reason,
//     permanent) and return; the mail stays unread, and forwarding waits for
//     the next tick. A step that failedForGood() in this run is not tried again.
// It returns nothing; a failure of the mail store may propagate as
// model::MessagingError.
class MailPrintout {
 public:
  virtual ~MailPrintout() = default;
  virtual void print() = 0;
};

}  // namespace trevasse::printing
