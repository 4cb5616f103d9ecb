#pragma once

// The very Station that main() assembles, run inside a test program: built,
// its window loaded and shown as the program's start does it, and unloaded
// (the settings written, the session ended) when the test is done with it.
// The test drives the ticks itself by calling the window's tick handler, so
// nothing waits on the timer, and reads the window's fields, status bar and
// menu items by their object names, as a person sees them.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "app/QtMessageBoxes.h"
#include "app/Station.h"
#include "platform/MessageBoxes.h"
#include "support/NamedChild.h"

namespace trevasse::testing {

class RunningStation {
 public:
  explicit RunningStation(platform::MessageBoxes& boxes,
                          app::Station::Folders folders = app::Station::defaultFolders())
      : station_(boxes, std::move(folders)) {
    station_.window().load();
    station_.window().show();
  }

  // A station the test did not unload itself is unloaded here; a fatal
  // message or an error on the way fails the test instead of ending it.
  ~RunningStation() {
    if (unloaded_) return;
    try {
      unload();
    } catch (const app::ProgramEnd&) {
      ADD_FAILURE() << "the station ended with a fatal message while shutting down";
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the station's shut-down failed: " << error.what();
    }
  }
  RunningStation(const RunningStation&) = delete;
  RunningStation& operator=(const RunningStation&) = delete;

  // The normal shut-down, as closing the window runs it.
  void unload() {
    unloaded_ = true;
    station_.window().unload();
  }

  app::Station& station() { return station_; }

  // One tick of the polling timer, or several. A tick that left a print
  // preparation running (a long TIFF converted, a long text laid out beside
  // the window) goes on as the window's event loop has it go on: the scan
  // that the end of the preparation pushes prints it. The loop runs one pass
  // at a time and stops after the pass that took the result, so that the
  // station is left as that scan left it, not as a later one would.
  void tick() {
    station_.window().onTick();
    QTimer wake;  // a pass returns at least this often, to look at the deadline
    wake.start(50);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (station_.printPreparing() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
  }

  [[nodiscard]] std::string field(const char* name) {
    return namedChild<QLineEdit>(station_.window(), name).text().toStdString();
  }
  [[nodiscard]] std::string status() {
    return namedChild<QStatusBar>(station_.window(), "stbTrevasse").currentMessage().toStdString();
  }
  QAction& action(const char* name) { return namedChild<QAction>(station_.window(), name); }

 private:
  app::Station station_;
  bool unloaded_ = false;
};

}  // namespace trevasse::testing
