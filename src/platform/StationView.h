#pragma once

#include <string>

namespace trevasse::platform {

// What the handlers reach of the main window: the status bar, the option items
// of the Options menu, and the five read-only fields that show the last
// handled message. The Qt window implements it; tests use a fake.

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  [[nodiscard]] virtual std::string text() const = 0;
  virtual void setText(const std::string& text) = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  [[nodiscard]] virtual bool checked() const = 0;
  virtual void setChecked(bool checked) = 0;
  [[nodiscard]] virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  [[nodiscard]] virtual std::string caption() const = 0;
  virtual void setCaption(const std::string& caption) = 0;
};

class TextField {
 public:
  virtual ~TextField() = default;
  [[nodiscard]] virtual std::string text() const = 0;
  virtual void setText(const std::string& text) = 0;
};

class StationView {
 public:
  virtual ~StationView() = default;

  virtual StatusBar& status() = 0;

  virtual MenuItem& printOption() = 0;
  virtual MenuItem& allMailOption() = 0;
  virtual MenuItem& forwardOption() = 0;

  virtual TextField& txtFrom() = 0;
  virtual TextField& txtSubject() = 0;
  virtual TextField& txtReceived() = 0;
  virtual TextField& txtSent() = 0;
  virtual TextField& txtMessageType() = 0;
};

}  // namespace trevasse::platform
