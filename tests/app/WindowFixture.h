#pragma once

// A main window on a settings file in a temporary folder, with a fake
// Message object that records what the window asks of it, message boxes
// whose fatal end throws instead of ending the test program, and helpers to
// answer modal dialogs from inside their own event loops.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/MainWindow.h"
#include "app/QtMessageBoxes.h"
#include "messaging/InboxScanner.h"
#include "platform/IniFile.h"
#include "settings/SettingsFile.h"
#include "settings/StationConfig.h"
#include "support/NamedChild.h"
#include "support/TempDir.h"

namespace trevasse::app::testing {

using trevasse::testing::readFile;
using trevasse::testing::TempDir;
using trevasse::testing::writeFile;

// Calls `answer` with the next modal widget that shows (other than
// `previous`), from inside that widget's own event loop.
inline void whenModalShows(std::function<void(QWidget&)> answer, QPointer<QWidget> previous = {}) {
  QTimer::singleShot(0, [answer = std::move(answer), previous]() mutable {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == previous.data()) {
      whenModalShows(std::move(answer), previous);
      return;
    }
    answer(*modal);
  });
}

// What a message box showed.
struct SeenBox {
  std::string text{};
  std::string reason{};  // the informative text below it
  std::string title{};
  bool noIcon = false;
  int buttons = 0;
};

// Answers the next message box with OK and keeps what it showed.
inline void pressOkOnNextBox(std::vector<SeenBox>& seen, QWidget* previous = nullptr) {
  whenModalShows(
      [&seen](QWidget& widget) {
        auto* box = qobject_cast<QMessageBox*>(&widget);
        if (box == nullptr) {
          ADD_FAILURE() << "expected a message box, got " << widget.objectName().toStdString();
          widget.close();
          return;
        }
        seen.push_back({.text = box->text().toStdString(),
                        .reason = box->informativeText().toStdString(),
                        .title = box->windowTitle().toStdString(),
                        .noIcon = box->icon() == QMessageBox::NoIcon,
                        .buttons = static_cast<int>(box->buttons().size())});
        box->button(QMessageBox::Ok)->click();
      },
      previous);
}

// Collects what the program writes to standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StandardErrorCapture() {
    restore();
    std::fclose(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string text() {
    restore();
    std::string content;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      content.append(buffer, n);
    return content;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// The window's inbox scanner, as a recording fake. Each hook may throw, show
// boxes or run ticks of its own; onScan is handed the window's view, as the
// real scanner's handlers hold it.
struct FakeMessageSide {
  struct Scanner final : messaging::InboxScanner {
    explicit Scanner(FakeMessageSide& owner) : side(owner) {}
    ~Scanner() override { ++side.destroyed; }
    void scan() override {
      ++side.scans;
      if (side.onScan) side.onScan(*side.view);
    }
    [[nodiscard]] std::shared_ptr<model::Session> session() const override { return side.session; }
    [[nodiscard]] int arrivalNotifier() const override { return side.arrivals; }
    void arrivalsSeen() override {
      if (side.onArrivalsSeen) side.onArrivalsSeen();
    }
    void unload() override {
      ++side.unloads;
      if (side.onUnload) side.onUnload();
    }
    FakeMessageSide& side;
  };

  messaging::InboxScannerFactory factory() {
    return [this]() -> std::unique_ptr<messaging::InboxScanner> {
      ++creations;
      if (onCreate) onCreate();
      ++created;
      return std::make_unique<Scanner>(*this);
    };
  }

  std::function<void()> onCreate;
  std::function<void(platform::StationView&)> onScan;
  std::function<void()> onUnload;
  std::function<void()> onArrivalsSeen;
  int arrivals = -1;  // the scanner's arrival notifier
  int creations = 0;  // the factory was called
  int created = 0;    // a Message object came out of it
  int destroyed = 0;
  int scans = 0;
  int unloads = 0;
  platform::StationView* view = nullptr;
  std::shared_ptr<model::Session> session;  // what the scanner gives as its open session
};

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The window ends without its unload, as after a fatal end: a destructor
    // must never write the settings.
    window.reset();
  }

  std::filesystem::path settingsPath() const { return dir / "Trevasse.ini"; }
  std::string settingsText() const { return readFile(settingsPath()); }

  // A fresh window on `ini` (written to the settings file when not empty),
  // not loaded yet.
  MainWindow& make(const std::string& ini) {
    if (!ini.empty()) writeFile(settingsPath(), ini);
    window.reset();
    config = settings::StationConfig{};
    window = std::make_unique<MainWindow>(settingsFile, config, boxes, side.factory());
    side.view = window.get();
    window->setUnloadedHandler([this] { ++unloadedCalls; });
    return *window;
  }

  // A loaded window on `ini`, shown.
  MainWindow& start(const std::string& ini) {
    make(ini).load();
    window->show();
    return *window;
  }

  template <typename T = QWidget>
  T& child(const char* name) {
    return trevasse::testing::namedChild<T>(*window, name);
  }
  QAction& action(const char* name) { return child<QAction>(name); }
  QTimer& timer() { return child<QTimer>("Timer1"); }
  std::string statusText() {
    return child<QStatusBar>("stbTrevasse").currentMessage().toStdString();
  }

  TempDir dir;
  platform::IniFile iniFile{dir.path()};
  settings::SettingsFile settingsFile{iniFile};
  settings::StationConfig config;
  QtMessageBoxes boxes{[](int status) { throw ProgramEnd{status}; }};
  FakeMessageSide side;
  std::unique_ptr<MainWindow> window;
  int unloadedCalls = 0;
};

inline const std::string kScanOnly = "[Scan]\nMethod=EMAIL\nParam=FAX\n";

}  // namespace trevasse::app::testing
