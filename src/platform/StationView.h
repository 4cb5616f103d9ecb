#pragma once

#include <string>

namespace trevasse::platform {

// What the handlers reach of the main window: the status bar, the option items
// of the Options menu, and the read-only fields that show the last handled
// message. The Qt window implements it; tests use a fake.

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

// What the window shows of the last handled message, each as its field's text.
struct HandledMessage {
  std::string from{};
  std::string subject{};
  std::string received{};
  std::string sent{};
  std::string type{};  // "Fax" or "Mail"

  friend bool operator==(const HandledMessage&, const HandledMessage&) = default;
};

class StationView {
 public:
  virtual ~StationView() = default;

  virtual StatusBar& status() = 0;
  // The permanent part on the right of the status bar: what still stands
  // after the last check (see StatusSummary).
  virtual StatusBar& summary() = 0;

  virtual MenuItem& printOption() = 0;
  virtual MenuItem& allMailOption() = 0;
  virtual MenuItem& forwardOption() = 0;

  // Shows the message that has just been handled in full.
  virtual void showHandled(const HandledMessage& message) = 0;
};

}  // namespace trevasse::platform
