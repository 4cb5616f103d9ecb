#pragma once

// A stand-in for the main window as the handlers see it: every status text is
// kept in order, the menu items are plain flags, the fields plain texts.

#include <string>
#include <vector>

#include "platform/StationView.h"

namespace trevasse::testing {

class FakeStatusBar : public platform::StatusBar {
 public:
  [[nodiscard]] std::string text() const override {
    return texts.empty() ? std::string() : texts.back();
  }
  void setText(const std::string& text) override { texts.push_back(text); }

  std::vector<std::string> texts;  // every text written, oldest first
};

class FakeMenuItem : public platform::MenuItem {
 public:
  [[nodiscard]] bool checked() const override { return checked_; }
  void setChecked(bool value) override { checked_ = value; }
  [[nodiscard]] bool enabled() const override { return enabled_; }
  void setEnabled(bool value) override { enabled_ = value; }
  [[nodiscard]] std::string caption() const override { return caption_; }
  void setCaption(const std::string& value) override { caption_ = value; }

  bool checked_ = false;
  bool enabled_ = true;
  std::string caption_;
};

class FakeWindow : public platform::StationView {
 public:
  platform::StatusBar& status() override { return status_; }
  platform::StatusBar& summary() override { return summary_; }
  platform::MenuItem& printOption() override { return print; }
  platform::MenuItem& allMailOption() override { return printAllMail; }
  platform::MenuItem& forwardOption() override { return forward; }
  void showHandled(const platform::HandledMessage& message) override { handled.push_back(message); }

  // The fields as the window shows them: the last message handled, or empty
  // fields while none has been.
  [[nodiscard]] platform::HandledMessage shown() const {
    return handled.empty() ? platform::HandledMessage{} : handled.back();
  }

  // Sets the three options: printing, "Proceed with all mail", and forwarding
  // (checked, and enabled as when targets exist).
  void options(bool printOn, bool allMail, bool forwardChecked, bool forwardEnabled = true) {
    print.checked_ = printOn;
    printAllMail.checked_ = allMail;
    forward.checked_ = forwardChecked;
    forward.enabled_ = forwardEnabled;
  }

  FakeStatusBar status_;
  FakeStatusBar summary_;
  FakeMenuItem print;
  FakeMenuItem printAllMail;
  FakeMenuItem forward;
  std::vector<platform::HandledMessage> handled;  // every message shown, oldest first
};

}  // namespace trevasse::testing
