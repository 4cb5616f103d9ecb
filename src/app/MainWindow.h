#pragma once

#include <QMainWindow>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/QtSurface.h"
#include "messaging/InboxScanner.h"
#include "platform/FailureLog.h"
#include "platform/MessageBoxes.h"
#include "platform/StationView.h"
#include "settings/SettingsFile.h"
#include "settings/StationConfig.h"

class QAction;
class QLabel;
class QLineEdit;
class QStatusBar;
class QSocketNotifier;
class QTimer;

namespace trevasse::app {

// The main window: the program's whole run. load() applies the settings file
// to the menus, the polling timer and the station's configuration, each tick
// of the timer has the window's one inbox scanner walk the Inbox, and unload()
// writes the settings back and ends the messaging session. The handlers reach the window only
// through its StationView.
class MainWindow final : public QMainWindow, public platform::StationView {
 public:
  MainWindow(settings::SettingsFile& settingsFile, settings::StationConfig& config,
             platform::MessageBoxes& boxes, messaging::InboxScannerFactory createScanner);
  ~MainWindow() override;

  // "Set &Target": lets the user choose the forward targets in the open
  // session (none before the first tick). Until it is set, the command does
  // nothing.
  void setTargetSelection(std::function<void(model::Session*)> chooseTargets);
  // Called once the unload has run; the program ends the event loop there.
  void setUnloadedHandler(std::function<void()> unloaded);

  // The start-up sequence. A missing scan rule is a fatal message. Starts
  // the timer as its last step.
  void load();
  // SIGHUP: Trevasse.ini is read again. What was edited in it since it was
  // last read (the three options, the interval, the forward targets) is
  // taken at once and logged; what the window changed meanwhile and the file
  // did not stays as the window has it. The profile and the scan rule are
  // read at the next start.
  void reloadSettings();
  // One tick of the timer. A tick that comes while an earlier one is still
  // running (a message box open inside a scan, a log-on not yet returned)
  // does nothing.
  void onTick();
  // The shut-down sequence; runs once, from closing the window.
  void unload();
  // Closing asked for from outside (a signal, the end of the desktop
  // session). While a tick, a dialog or the load is still running, the
  // request waits and is acted on once it has returned.
  void requestShutdown();
  // Work done beside the window (a long print preparation) that makes
  // `descriptor` readable when it has finished: a scan then starts soon,
  // as after an arrival, and takes it up. `seen` empties the descriptor.
  void watchFinishedWork(int descriptor, std::function<void()> seen);

  // platform::StationView
  platform::StatusBar& status() override { return statusBar_; }
  platform::StatusBar& summary() override { return summary_; }
  platform::MenuItem& printOption() override { return print_; }
  platform::MenuItem& allMailOption() override { return printAllMail_; }
  platform::MenuItem& forwardOption() override { return forward_; }
  void showHandled(const platform::HandledMessage& message) override;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Counts what must finish before a shut-down request is acted on.
  class Busy;
  friend class Busy;

  struct Widgets;
  static std::unique_ptr<Widgets> build(MainWindow& window);

  void centreOnScreen();
  // What the window would write back to the settings file now.
  [[nodiscard]] settings::SettingsFile::Changes heldSettings() const;
  // Takes one of the keys the window holds (Print, AllMail, Forward,
  // Interval, Name) from the file, as the load does.
  void takeStored(std::string_view key);
  void logFindings();
  // Starts a scan soon after mail has arrived, without waiting for the timer.
  void watchArrivals();
  // A notifier on `descriptor` that, once it is readable, calls `seen` and
  // pushes a scan.
  std::unique_ptr<QSocketNotifier> scanWhenReadable(int descriptor, std::function<void()> seen);
  void pushScan();
  void runModal(const std::function<void()>& command);
  void closeWhenIdle();

  settings::SettingsFile& settingsFile_;
  // The settings as the load read them and as the window took them, so that
  // the unload writes back only what was changed in the window.
  std::optional<settings::SettingsFile::Loaded> loadedSettings_;
  settings::StationConfig& config_;
  platform::MessageBoxes& boxes_;
  messaging::InboxScannerFactory createScanner_;
  std::function<void(model::Session*)> chooseTargets_;
  std::function<void()> unloaded_;

  std::unique_ptr<Widgets> widgets_;
  QtStatusBar statusBar_;
  QtSummaryPart summary_;
  QtMenuItem print_;
  QtMenuItem printAllMail_;
  QtMenuItem forward_;

  // The window's one inbox scanner: made by the first tick that needs it,
  // ended by the unload.
  std::unique_ptr<messaging::InboxScanner> scanner_;
  std::unique_ptr<QSocketNotifier> arrivals_;
  int watchedArrivals_ = -1;
  std::unique_ptr<QSocketNotifier> finishedWork_;
  // Starts the scan that arrivals asked for once they have settled.
  std::unique_ptr<QTimer> arrivalSettle_;
  // A scan that mail asked for and that has not run yet: it waits for the
  // burst to settle, or for a running tick or dialog to return.
  bool scanPushed_ = false;
  // When the first notice of the burst that pushed it came.
  std::chrono::steady_clock::time_point firstArrival_;
  // The mail store's failure that the last tick ended on; empty once a scan
  // has gone through again. Such failures are logged through failures_.
  std::string tickFailure_;
  platform::FailureLog failures_;

  int busy_ = 0;
  bool ticking_ = false;
  bool loaded_ = false;
  bool unloadDone_ = false;
  bool shutdownRequested_ = false;
  bool closePosted_ = false;
};

}  // namespace trevasse::app
