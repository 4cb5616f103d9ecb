#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handling/Completion.h"
#include "handling/PageBudget.h"
#include "model/Model.h"
#include "platform/LinePrinter.h"
#include "platform/StationView.h"
#include "printing/MailPrintout.h"
#include "settings/StationConfig.h"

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
//   2°) (unnamed, image/png, 12 KB)         one the sender gave no name
//
// The values start at column 13 whatever the length of their label. The body
// and a long list go on over as many sheets as they need, up to the limit of
// sheets per mail ([Printout] MailPages, 10 unless set; 0 for none). Within
// it, a header value takes at most three rows, the body the room the sheets
// leave, and the attachment list what is left after the body (at least the
// first five); whatever is cut is marked where it was cut:
//
//   … 3,812 more lines not printed          after a value or the body
//   … and 1,990 more attachments            at the end of the list
//
// A message without an attachment collection, or whose collection does not
// give one of its attachments, cannot have its page: the print step fails for
// good with that as the reason, before anything has gone to the printer, and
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
  // `limit` is read at every page, so it may be set after the page is made
  // (the window reads the settings file once the station is assembled).
  // Its pages are counted in `pages`; once today's pages are all printed,
  // the page waits for the next day, the mail unread, with the reason in
  // view (a transient failure of the step).
  MailPage(platform::StationView& view, platform::LinePrinter& printer,
           handling::Completion& completion, const settings::MailPageLimit& limit,
           handling::PageBudget& pages)
      : view_(view), printer_(printer), completion_(completion), limit_(limit), pages_(pages) {}

  // A failure of the mail store while the page's content is read propagates
  // as model::MessagingError, before anything has gone to the printer.
  void print(model::MailItem& mail) override;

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
    // Each attachment's name, or for one without a name what it holds.
    std::vector<std::string> attachmentNames;
  };

  // The page's content, or the reason why the mail cannot have one.
  struct Reading {
    Content content;
    std::optional<std::string> missing;
  };

  static Reading read(model::MailItem& mail);
  void printPage(const Content& content);
  void labelled(const std::string& label, const std::string& value);
  void emphasis(bool on);
  void status(const std::string& text) { view_.status().setText(text); }
  // The sheets a page may take; 0 for no limit.
  [[nodiscard]] int sheets() const { return std::max(limit_.sheets, 0); }

  platform::StationView& view_;
  platform::LinePrinter& printer_;
  handling::Completion& completion_;
  const settings::MailPageLimit& limit_;
  handling::PageBudget& pages_;
};

}  // namespace trevasse::printing
