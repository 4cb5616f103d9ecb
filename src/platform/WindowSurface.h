#pragma once

#include <string>

namespace trevasse::platform {

// What the handlers reach of the main window: the status bar, the option items
// of the Options menu, and the five read-only fields that show the last
// handled message. The Qt window implements it; tests use a fake.

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  [[nodiscard]] virtual std::string SimpleText() const = 0;
  virtual void SetSimpleText(const std::string& text) = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  [[nodiscard]] virtual bool Checked() const = 0;
  virtual void SetChecked(bool checked) = 0;
  [[nodiscard]] virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  [[nodiscard]] virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
};

class TextField {
 public:
  virtual ~TextField() = default;
  [[nodiscard]] virtual std::string Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
};

class WindowSurface {
 public:
  virtual ~WindowSurface() = default;

  virtual StatusBar& stbTrevasse() = 0;

  virtual MenuItem& mnuPrint() = 0;
  virtual MenuItem& mnuPrintAllMail() = 0;
  virtual MenuItem& mnuFoward() = 0;

  virtual TextField& txtFrom() = 0;
  virtual TextField& txtSubject() = 0;
  virtual TextField& txtReceived() = 0;
  virtual TextField& txtSent() = 0;
  virtual TextField& txtMessageType() = 0;
};

}  // namespace trevasse::platform
