#pragma once

// The real station inside the test program (testing::RunningStation), in a
// home and XDG folders of its own, printing through a private scheduler whose
// cups-pdf queue writes into the test's own folder. The test writes
// Trevasse.ini and profiles.ini, fills the mailbox and drives the ticks.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/QtMessageBoxes.h"
#include "app/Station.h"
#include "e2e/E2eSupport.h"
#include "support/IsolatedHome.h"
#include "support/RunningStation.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"

namespace trevasse::e2e {

// Message boxes that record their texts instead of waiting for a person; a
// fatal one ends the program's flow the way the window tests' terminator
// does, by unwinding to the test.
class RecordedBoxes final : public platform::MessageBoxes {
 public:
  void show(const std::string& text, const std::string& reason = {}) override {
    shown.push_back(text);
    reasons.push_back(reason);
  }
  [[noreturn]] void fatal(const std::string& text, const std::string& reason = {}) override {
    show(text, reason);
    throw app::ProgramEnd{1};
  }
  std::vector<std::string> shown;
  std::vector<std::string> reasons;  // each box's reason, in the order of shown
};

struct StationOptions {
  bool allMail = false;          // "Proceed with all mail"
  bool defaultQueue = true;      // the scheduler's PDF queue is its default
  std::string store{};           // the profile's Store; empty: the rig's Maildir
  std::string profileExtra{};    // more lines for the profile
  std::string method = "EMAIL";  // the scan rule
  std::string param = "FAX";
};

class StationRig {
 public:
  explicit StationRig(StationOptions options = {})
      : options_(std::move(options)), cups_(testing::PrivateCupsOptions{options_.defaultQueue}) {
    home_.applyToThisProcess();
    writeFile(settingsFolder() / "Trevasse.ini", trevasseIni({.method = options_.method,
                                                              .param = options_.param,
                                                              .allMail = options_.allMail}));
    writeFile(settingsFolder() / "profiles.ini",
              profilesIni({.store = options_.store.empty() ? "maildir:" + maildir_.root().string()
                                                           : options_.store,
                           .transport = "maildir:" + (dir_ / "delivered").string(),
                           .extra = options_.profileExtra}));
  }

  StationRig(const StationRig&) = delete;
  StationRig& operator=(const StationRig&) = delete;

  // Builds the station and loads its window, as the program's start does.
  app::Station& start() {
    station_ = std::make_unique<testing::RunningStation>(boxes);
    return station_->station();
  }

  // The normal shut-down, then a new start on the same folders, as a
  // restart of the program does it.
  app::Station& restart() {
    station_->unload();
    station_.reset();
    return start();
  }

  // One tick of the polling timer.
  void tick() { station_->tick(); }

  [[nodiscard]] std::string field(const char* name) const { return station_->field(name); }
  [[nodiscard]] std::string status() const { return station_->status(); }
  // The five fields, From, Subject, Received, Sent and Type.
  [[nodiscard]] std::vector<std::string> fields() const {
    return {field("txtFrom"), field("txtSubject"), field("txtReceived"), field("txtSent"),
            field("txtMessageType")};
  }

  // The jobs the scheduler has been given so far, by job title.
  [[nodiscard]] std::map<std::string, int> jobTitles() const {
    std::map<std::string, int> titles;
    for (const auto& job : cups_.jobs()) ++titles[job.title];
    return titles;
  }

  // Waits for every job to finish and gives the PDF each one became, in the
  // order the jobs were submitted.
  [[nodiscard]] std::vector<std::filesystem::path> printedPdfs() const {
    std::vector<std::filesystem::path> pdfs;
    for (const auto& job : cups_.jobs()) pdfs.push_back(cups_.waitForPdf(job.id));
    return pdfs;
  }

  [[nodiscard]] std::filesystem::path settingsFolder() const { return home_.settingsFolder(); }
  [[nodiscard]] const testing::TempDir& dir() const { return dir_; }
  TestMaildir& maildir() { return maildir_; }
  testing::PrivateCups& cups() { return cups_; }

  RecordedBoxes boxes;

 private:
  StationOptions options_;
  testing::TempDir dir_;
  testing::PrivateCups cups_;
  testing::IsolatedHome home_{dir_.path(), cups_.socket()};
  TestMaildir maildir_{dir_ / "Maildir", kDeliveredAt};
  std::unique_ptr<testing::RunningStation> station_;
};

}  // namespace trevasse::e2e
