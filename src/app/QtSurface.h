#pragma once

#include <string>

#include "platform/WindowSurface.h"

class QAction;
class QLineEdit;
class QStatusBar;

namespace trevasse::app {

// The pieces of the main window that the handlers reach, on their Qt widgets.
// A text written here is painted at once: a scan runs inside one tick without
// returning to the event loop, and the person at the station should see each
// step as it happens.

class QtStatusBar final : public platform::StatusBar {
 public:
  explicit QtStatusBar(QStatusBar& bar) : bar_(bar) {}
  [[nodiscard]] std::string SimpleText() const override;
  void SetSimpleText(const std::string& text) override;

 private:
  QStatusBar& bar_;
};

class QtMenuItem final : public platform::MenuItem {
 public:
  explicit QtMenuItem(QAction& action) : action_(action) {}
  [[nodiscard]] bool Checked() const override;
  void SetChecked(bool checked) override;
  [[nodiscard]] bool Enabled() const override;
  void SetEnabled(bool enabled) override;
  [[nodiscard]] std::string Caption() const override;
  void SetCaption(const std::string& caption) override;

 private:
  QAction& action_;
};

class QtTextField final : public platform::TextField {
 public:
  explicit QtTextField(QLineEdit& field) : field_(field) {}
  [[nodiscard]] std::string Text() const override;
  void SetText(const std::string& text) override;

 private:
  QLineEdit& field_;
};

}  // namespace trevasse::app
