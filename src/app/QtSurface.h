#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <string>

#include "platform/StationView.h"
#include "platform/StatusFile.h"

class QAction;
class QLabel;
class QLineEdit;
class QStatusBar;

namespace trevasse::app {

// The pieces of the main window that the handlers reach, on their Qt widgets.
// A text written here is painted at once: a scan runs inside one tick without
// returning to the event loop, and the person at the station should see each
// step as it happens.

// The status bar is written at every step of a scan, and a repaint is a round
// trip to the display, so a text it shows already is not painted again and
// changes are painted at most once a frame; flush() paints what is still
// pending, so the text a tick ends on is on screen when the tick returns.
class QtStatusBar final : public platform::StatusBar {
 public:
  explicit QtStatusBar(QStatusBar& bar) : bar_(bar) {}
  [[nodiscard]] std::string text() const override;
  void setText(const std::string& text) override;
  void flush();

 private:
  QStatusBar& bar_;
  // The text last asked for and what it became on screen: asking for the same
  // text again (the scan does at every message) costs one comparison.
  std::string asked_;
  QString shown_;
  std::chrono::steady_clock::time_point lastPaint_{};
  bool pending_ = false;
};

// The permanent part on the right of the status bar. Where nobody watches the
// window (see nobodyWatches()), its line also goes to the status file. It
// paints and writes every line it is given: StatusSummary gives it one only
// when the line changed.
class QtSummaryPart final : public platform::StatusBar {
 public:
  QtSummaryPart(QLabel& label, std::unique_ptr<platform::StatusFile> file)
      : label_(label), file_(std::move(file)) {}
  [[nodiscard]] std::string text() const override { return text_; }
  void setText(const std::string& text) override;

 private:
  QLabel& label_;
  std::unique_ptr<platform::StatusFile> file_;
  std::string text_;
};

// Whether no one looks at the window: the offscreen platform draws it for
// nobody, and a station run as a service (TREVASSE_UNATTENDED=1) has no one
// in front of it.
bool nobodyWatches();

class QtMenuItem final : public platform::MenuItem {
 public:
  explicit QtMenuItem(QAction& action) : action_(action) {}
  [[nodiscard]] bool checked() const override;
  void setChecked(bool checked) override;
  [[nodiscard]] bool enabled() const override;
  void setEnabled(bool enabled) override;
  [[nodiscard]] std::string caption() const override;
  void setCaption(const std::string& caption) override;

 private:
  QAction& action_;
};

// Writes one of the read-only fields that show the last handled message,
// with every control and direction character a sender put there escaped.
void showFieldText(QLineEdit& field, const std::string& text);

}  // namespace trevasse::app
