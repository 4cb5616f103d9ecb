#pragma once

#include <memory>
#include <string>
#include <vector>

#include "journal/Completion.h"
#include "model/Model.h"
#include "platform/LinePrinter.h"
#include "platform/MessageBoxes.h"
#include "platform/StationView.h"
#include "printing/MailPrintout.h"
#include "settings/SharedState.h"

namespace trevasse::printing {

// The mail printout on a line printer: one print job per mail, reading
//
//   (an empty line in the printer's font)
//   Trevasse (v2.0.0)                       Arial 16, bold, underlined
//   (empty)                                 Arial 12 from here on
//   From :      the sender's name           label bold and underlined, value plain
//   Sent :      the time sent
//   Subject :   the subject
//   (empty)
//   Text :                                  bold, underlined
//   (empty)
//   the body, as many lines as it has       plain
//   (empty)
//   Attachment(s) :                         bold, underlined
//   (empty)
//   1°) first attachment's name             plain, one line per attachment
//
// The values start at column 13 whatever the length of their label.
//
// A message without an attachment collection, or whose collection does not
// give one of its attachments, ends the program through a fatal message box
// at the point where that list is printed; the document is not ended then and
// the mail stays unread.
//
// The page is done once the print system has accepted it: the journal then
// says so, and the mail is marked read and shown in the window as soon as
// every handler switched on for it has been done. A refused page leaves the
// mail unread with the reason as the scan's failure; a transient refusal is
// tried again at the next tick, a permanent one after a restart. A page
// already accepted is never printed a second time.
class MailPage final : public MailPrintout {
 public:
  MailPage(settings::SharedState& state, platform::StationView& window,
           platform::MessageBoxes& boxes, platform::LinePrinter& printer,
           journal::Completion& completion);

  // Prints state.CurMessage (which must be set). A failure of the mail store
  // while the page's content is read propagates as model::MessagingError,
  // before anything has gone to the printer.
  void print() override;

  // The page's header line for this release: "Trevasse (v2.0.0)".
  static std::string headerLine();

 private:
  // What the page shows of one message, all read before the first output, so
  // that a failing mail store cannot leave half a page in the printer, to be
  // sent with the next mail's page.
  struct Content {
    std::string from;
    std::string sent;
    std::string subject;
    std::string text;
    bool hasAttachments = false;
    std::vector<std::string> attachmentNames;  // up to the first one missing
    bool attachmentMissing = false;            // the collection did not give the next one
  };

  Content read(model::MailItem& message);
  void printPage(const Content& content);
  void labelled(const std::string& label, const std::string& value);
  void emphasis(bool on);
  void status(const std::string& text) { window_.status().setText(text); }

  settings::SharedState& state_;
  platform::StationView& window_;
  platform::MessageBoxes& boxes_;
  platform::LinePrinter& printer_;
  journal::Completion& completion_;
};

}  // namespace trevasse::printing
