#pragma once

// One forwarding station for the end-to-end tests: its settings file, its
// profile, its address book and its Maildir in a folder of its own, and the
// very Station that main() assembles, run inside the test program
// (testing::RunningStation). The timer is set to its longest interval and
// never fires during a test, so a test can count the ticks it drives, read
// the window's fields by name and answer dialogs.

#include <gtest/gtest.h>

#include <QAction>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Station.h"
#include "support/FakeMessageBoxes.h"
#include "support/RunningStation.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"
#include "support/mail/IncomingMail.h"

namespace trevasse::e2e_forward {

using testing::readFile;
using testing::writeFile;

// What the station is told in its settings file and profile: forwarding
// is on unless a test switches it off.
struct StationConfig {
  testing::StationSettings settings{.forward = true};
  std::string from = "Front desk fax <fax-station@example.com>";
  std::string transport{};  // the profile's Transport
  std::vector<std::pair<std::string, std::string>> contacts{};
  std::string profileExtra{};  // more lines for the profile, each with its line end
};

// A station that forwards every fax to Ann Example through `transport`.
inline StationConfig forwardingToAnn(const std::string& transport) {
  StationConfig config;
  config.settings.names = "Ann Example";
  config.transport = transport;
  config.contacts = {{"Ann Example", "ann@example.com"}};
  return config;
}

// A fax from the gateway whose one attachment, invoice.pdf, is `pdf`.
inline testing::IncomingMail invoiceFax(const std::string& subject, const std::string& pdf) {
  testing::IncomingMail fax;
  fax.to = "FAX=+4930123456@fax.example.com";
  fax.subject = subject;
  fax.parts = {{"invoice.pdf", "application/pdf", pdf}};
  return fax;
}

// The files of one station under `root`: Maildir, Outbox, Sent, contacts.vcf,
// and the settings folder `settings` with Trevasse.ini and profiles.ini.
inline void writeStationFiles(const std::filesystem::path& root,
                              const std::filesystem::path& settings, const StationConfig& config) {
  writeFile(settings / "Trevasse.ini", testing::trevasseIni(config.settings));
  writeFile(settings / "profiles.ini",
            testing::profilesIni({.store = "maildir:" + (root / "Maildir").string(),
                                  .transport = config.transport,
                                  .from = config.from,
                                  .addressBook = root / "contacts.vcf",
                                  .outbox = "maildir:" + (root / "Outbox").string(),
                                  .sent = "maildir:" + (root / "Sent").string(),
                                  .extra = config.profileExtra}));
  writeFile(root / "contacts.vcf", testing::vCards(config.contacts));
}

// How many files lie in one of a Maildir's folders.
inline int filesIn(const std::filesystem::path& folder) {
  if (!std::filesystem::is_directory(folder)) return 0;
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

class InProcessStation {
 public:
  InProcessStation(std::filesystem::path root, StationConfig config)
      : root_(std::move(root)), inbox_(root_ / "Maildir") {
    writeStationFiles(root_, root_ / "settings", config);
  }

  InProcessStation(const InProcessStation&) = delete;
  InProcessStation& operator=(const InProcessStation&) = delete;

  app::Station& start() {
    station_ = std::make_unique<testing::RunningStation>(
        boxes, app::Station::Folders{root_ / "settings", root_ / "attachments", root_ / "journal"});
    return station_->station();
  }

  // The normal shut-down; start() then is the next run.
  void stop() { station_.reset(); }

  void tick() { station_->tick(); }
  void ticks(int count) { station_->ticks(count); }

  [[nodiscard]] std::string field(const char* name) const { return station_->field(name); }
  [[nodiscard]] std::string status() const { return station_->status(); }
  QAction& action(const char* name) { return station_->action(name); }

  testing::TestMaildir& inbox() { return inbox_; }
  // Copies handed to Send that the transport has not accepted yet.
  [[nodiscard]] int waitingCopies() const { return filesIn(root_ / "Outbox" / "new"); }
  [[nodiscard]] int sentCopies() const { return filesIn(root_ / "Sent" / "cur"); }

  testing::FakeMessageBoxes boxes;

 private:
  std::filesystem::path root_;
  testing::TestMaildir inbox_;
  std::unique_ptr<testing::RunningStation> station_;
};

}  // namespace trevasse::e2e_forward
