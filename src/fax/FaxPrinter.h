#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include "handling/Completion.h"
#include "handling/PageBudget.h"
#include "handling/PrintOnce.h"
#include "model/Model.h"
#include "platform/AttachmentFolder.h"
#include "platform/FilePrinter.h"
#include "platform/StationView.h"

namespace trevasse::fax {

// Prints a fax: each of its attachments is saved into the temporary folder and
// handed to the print system as one job, through handling::printOnce. Once
// every attachment is accepted, the fax is done as far as printing goes (see
// handling::Completion).
//
// An attachment whose document is still being prepared keeps the file it was
// saved as until it goes out, and is handed over as that file again: saved
// anew at every attempt, a large one would cost the window its writing, and
// the preparation its reading, at every tick.
//
// A failed attachment stops the fax's printing for this tick: the later ones
// wait for the next. One refused for good is passed over while the others
// print, and keeps the fax from being done. A fax that gives no attachment
// collection fails its print step for good, with the reason in view.
class FaxPrinter {
 public:
  // Every page that goes out is counted in `pages`; a fax prints also once
  // today's pages are all printed.
  FaxPrinter(platform::FilePrinter& printer, platform::AttachmentFolder& attachmentFolder,
             handling::Completion& completion, platform::StationView& view,
             handling::PageBudget& pages)
      : printer_(printer),
        attachmentFolder_(attachmentFolder),
        completion_(completion),
        view_(view),
        pages_(pages) {}

  void print(model::MailItem& fax);

 private:
  handling::PrintOutcome printAttachment(model::MailItem& fax,
                                         model::AttachmentCollection& attachments, int position);
  void status(const std::string& text) { view_.status().setText(text); }
  // The attachment's file: the one kept while its document is prepared, or
  // else saved now. Nothing when it could not be saved (reported already).
  std::optional<platform::SavedFile> fileToPrint(const model::MailItem& fax,
                                                 const std::string& step,
                                                 model::Attachment& attachment, int position,
                                                 const std::string& key);
  std::optional<platform::SavedFile> takePreparing(const std::string& key);
  void keepPreparing(std::string key, platform::SavedFile file);

  platform::FilePrinter& printer_;
  platform::AttachmentFolder& attachmentFolder_;
  handling::Completion& completion_;
  platform::StationView& view_;
  handling::PageBudget& pages_;
  // The files of attachments being prepared, oldest first, by fax and step.
  // The oldest goes past a handful: one whose fax left the Inbox meanwhile
  // is not kept for the rest of the run.
  static constexpr std::size_t kPreparingKept = 8;
  std::list<std::pair<std::string, platform::SavedFile>> preparing_;
};

}  // namespace trevasse::fax
