#pragma once

// The very station that main() assembles, run offscreen in a benchmark's own
// process: its own home, a Maildir the benchmark fills before the station is
// made, and copies delivered to a folder. The ticks are the benchmark's to
// drive or to time.

#include <QApplication>
#include <QStatusBar>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "app/QtMessageBoxes.h"
#include "app/Station.h"
#include "support/IsolatedHome.h"
#include "support/NamedChild.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"

namespace trevasse::bench {

class InProcessStation {
 public:
  using FillMaildir = std::function<void(const std::filesystem::path& maildir)>;

  // `program` is argv[0]; `fill` writes the Inbox before anything reads it.
  InProcessStation(char* program, const FillMaildir& fill,
                   const testing::StationSettings& settings = {})
      : home_(prepared(dir_, fill, settings)),
        program_{program},
        application_(argumentCount_, program_),
        station_(boxes_) {}

  [[nodiscard]] std::filesystem::path maildir() const { return dir_ / "Maildir"; }
  app::MainWindow& window() { return station_.window(); }
  QStatusBar& statusBar() { return testing::namedChild<QStatusBar>(window(), "stbTrevasse"); }
  QApplication& application() { return application_; }

 private:
  // The home, applied to this process, with the Maildir filled and the
  // settings written: all before Qt and the station start.
  static testing::IsolatedHome prepared(const testing::TempDir& dir, const FillMaildir& fill,
                                        const testing::StationSettings& settings) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::IsolatedHome home(dir / "home");
    home.applyToThisProcess();
    fill(dir / "Maildir");
    testing::writeFile(home.settingsFolder() / "Trevasse.ini", testing::trevasseIni(settings));
    testing::StationProfile profile;
    profile.store = "maildir:" + (dir / "Maildir").string();
    profile.transport = "maildir:" + (dir / "Delivered").string();
    testing::writeFile(home.settingsFolder() / "profiles.ini", testing::profilesIni(profile));
    return home;
  }

  testing::TempDir dir_;
  testing::IsolatedHome home_;
  int argumentCount_ = 1;
  char* program_[1];
  QApplication application_;
  app::QtMessageBoxes boxes_;
  app::Station station_;
};

}  // namespace trevasse::bench
