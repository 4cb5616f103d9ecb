#pragma once

#include <chrono>
#include <string>

#include "platform/StationView.h"

class QAction;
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
  std::chrono::steady_clock::time_point lastPaint_{};
  bool pending_ = false;
};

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

// Writes one of the read-only fields that show the last handled message.
void showFieldText(QLineEdit& field, const std::string& text);

}  // namespace trevasse::app
