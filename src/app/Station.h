#pragma once

#include <filesystem>
#include <memory>

#include "app/AddressBookDialog.h"
#include "app/MainWindow.h"
#include "fax/FaxPrinter.h"
#include "forwarding/CopyForwarder.h"
#include "handling/Completion.h"
#include "handling/PageBudget.h"
#include "journal/CrashHistory.h"
#include "journal/Journal.h"
#include "mailstore/MailstoreSession.h"
#include "platform/AttachmentFolder.h"
#include "platform/IniFile.h"
#include "platform/MessageBoxes.h"
#include "platform/cups/CupsFilePrinter.h"
#include "platform/qtprint/QtLinePrinter.h"
#include "platform/qtprint/QtTextTypesetter.h"
#include "printing/MailPage.h"
#include "settings/SettingsFile.h"
#include "settings/StationConfig.h"

namespace trevasse::app {

// The whole station, put together: the settings, the window, the mail store,
// the print system, the journal and the handlers, each handed what it works
// with. main() makes one; end-to-end tests make one too, so they run the very
// same assembly as the program.
class Station {
 public:
  // Where the station keeps its files; the defaults follow the XDG folders.
  struct Folders {
    std::filesystem::path settings;     // Trevasse.ini, profiles.ini
    std::filesystem::path attachments;  // where attachments are saved for a step
    std::filesystem::path journal;      // the journal file
  };
  static Folders defaultFolders();

  Station(platform::MessageBoxes& boxes, Folders folders = defaultFolders());

  MainWindow& window() { return window_; }
  settings::StationConfig& config() { return config_; }
  [[nodiscard]] std::filesystem::path settingsFile() const;
  // Whether every setting written so far reached the settings file.
  [[nodiscard]] bool settingsWritten() const { return settingsFile_.allWritten(); }
  // Whether a document is being prepared for printing beside the window (a
  // TIFF converted, a PDF checked, a text laid out), or prepared and not yet
  // printed.
  [[nodiscard]] bool printPreparing() const { return filePrinter_.preparing(); }

 private:
  std::unique_ptr<messaging::InboxScanner> createScanner();

  platform::MessageBoxes& boxes_;
  Folders folders_;
  platform::IniFile ini_;
  settings::SettingsFile settingsFile_;
  settings::StationConfig config_;
  MainWindow window_;
  AddressBookDialog addressBook_;
  mailstore::MailstoreFactory objectFactory_;
  platform::QtTextTypesetter textTypesetter_;
  platform::CupsFilePrinter filePrinter_;
  platform::QtLinePrinter linePrinter_;
  platform::AttachmentFolder attachmentFolder_;
  journal::Journal journal_;
  journal::CrashHistory crashHistory_;
  handling::Completion completion_;
  handling::PageBudget pageBudget_;
  fax::FaxPrinter faxPrinter_;
  printing::MailPage mailPage_;
  forwarding::CopyForwarder forwarder_;
};

}  // namespace trevasse::app
