#include "app/Station.h"

#include "forwarding/TargetSelection.h"
#include "mailstore/imap/ImapStore.h"
#include "messaging/Message.h"
#include "platform/Paths.h"

namespace trevasse::app {

Station::Folders Station::defaultFolders() {
  return {platform::settingsDirectory(), platform::TempFolder::defaultDrive(),
          journal::Journal::defaultFile()};
}

Station::Station(platform::MessageBoxes& boxes, Folders folders)
    : boxes_(boxes),
      folders_(std::move(folders)),
      profile_(folders_.settings),
      settingsFile_(profile_),
      window_(settingsFile_, state_, boxes_, [this] { return createMessage(); }),
      addressBook_(window_),
      objectFactory_(folders_.settings, addressBook_, mailstore::imap::imapStoreOpeners()),
      linePrinter_(filePrinter_),
      tempFolder_(folders_.driveC),
      journal_(folders_.journal),
      completion_(journal_, window_),
      mailPage_(state_, window_, boxes_, linePrinter_, completion_),
      forwarder_(state_, window_, boxes_, tempFolder_, completion_) {
  window_.setTargetSelection(
      [this] { forwarding::SelectTargets(state_, window_.forwardOption(), boxes_); });
}

std::filesystem::path Station::settingsFile() const {
  return folders_.settings / settings::SettingsFile::kFileName;
}

std::unique_ptr<messaging::InboxScanner> Station::createMessage() {
  return std::make_unique<messaging::Message>(messaging::MessageServices{
      fax::FaxServices{state_, window_, boxes_, filePrinter_, tempFolder_, completion_, forwarder_},
      objectFactory_, mailPage_});
}

}  // namespace trevasse::app
