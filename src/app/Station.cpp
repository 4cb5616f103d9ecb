/*
 * Assembles the station's long-lived parts and wires them to one another by reference. The
 * constructor takes the folders, builds settings and window first, then printing, journal and
 * handlers on top of them. Afterwards the window drives the work through callbacks: it asks for a
 * scanner, reports finished print preparation and has forwarding targets selected.
 */
#include "app/Station.h"

#include "app/ShutdownSignals.h"
#include "forwarding/TargetSelection.h"
#include "mailstore/imap/ImapStore.h"
#include "messaging/InboxScan.h"
#include "platform/Paths.h"

namespace trevasse::app {

Station::Folders Station::defaultFolders() {
  // The values fill Folders by position: settings, attachments, journal. All three become paths,
  // so a swapped pair would still compile.
  return {platform::settingsDirectory(), platform::AttachmentFolder::defaultPath(),
          journal::Journal::defaultFile()};
}

// Members are built in the order the header declares them, so a part must be declared after those
// it uses while being constructed. The scanner callback reaches members built after window_, so it
// must not run until construction is complete.
Station::Station(platform::MessageBoxes& boxes, Folders folders)
    : boxes_(boxes),
      folders_(std::move(folders)),
      ini_(folders_.settings),
      settingsFile_(ini_),
      window_(settingsFile_, config_, boxes_, [this] { return createScanner(); }),
      addressBook_(window_),
      objectFactory_(folders_.settings, addressBook_,
                     mailstore::imap::imapStoreOpeners(&ShutdownSignals::requested)),
      filePrinter_(config_.printout, textTypesetter_, {}, &ShutdownSignals::requested),
      linePrinter_(filePrinter_),
      attachmentFolder_(folders_.attachments),
      journal_(folders_.journal),
      crashHistory_(journal::CrashHistory::fileNextTo(folders_.journal)),
      completion_(journal_, window_),
      pageBudget_(handling::PageBudget::fileNextTo(folders_.journal), config_.printout),
      faxPrinter_(filePrinter_, attachmentFolder_, completion_, window_, pageBudget_),
      mailPage_(window_, linePrinter_, completion_, config_.mailPages, pageBudget_),
      forwarder_(config_.targets, window_, attachmentFolder_, completion_) {
  // A document that took longer than a frame to make ready (a TIFF
  // converted, a PDF checked, a text laid out) is printed by the scan that
  // follows.
  window_.watchFinishedWork(filePrinter_.preparationNotifier(),
                            [this] { filePrinter_.preparationSeen(); });
  // The forward option is read at each call, so a later change in the window counts.
  window_.setTargetSelection([this](model::Session* session) {
    forwarding::selectTargets(session, config_.targets, window_.forwardOption(), boxes_);
  });
}

std::filesystem::path Station::settingsFile() const {
  // main() also takes this path's parent as the folder to check for profiles.
  return folders_.settings / settings::SettingsFile::kFileName;
}

std::unique_ptr<messaging::InboxScanner> Station::createScanner() {
  // Each call makes a fresh scan owned by the caller; it works on the station's own window and
  // must not outlive the station.
  return std::make_unique<messaging::InboxScan>(
      messaging::InboxScanServices{.factory = objectFactory_,
                                   .view = window_,
                                   .boxes = boxes_,
                                   .completion = completion_,
                                   .crashes = crashHistory_,
                                   .faxPrinter = faxPrinter_,
                                   .mailPrintout = mailPage_,
                                   .forwarder = forwarder_},
      config_);
}

}  // namespace trevasse::app
