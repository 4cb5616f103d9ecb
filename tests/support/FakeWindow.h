#pragma once

// A stand-in for the main window as the handlers see it: every status text is
// kept in order, the menu items are plain flags, the fields plain texts.

#include <string>
#include <vector>

#include "platform/WindowSurface.h"

namespace trevasse::testing {

class FakeStatusBar : public platform::StatusBar {
 public:
  [[nodiscard]] std::string SimpleText() const override {
    return texts.empty() ? std::string() : texts.back();
  }
  void SetSimpleText(const std::string& text) override { texts.push_back(text); }

  std::vector<std::string> texts;  // every text written, oldest first
};

class FakeMenuItem : public platform::MenuItem {
 public:
  [[nodiscard]] bool Checked() const override { return checked; }
  void SetChecked(bool value) override { checked = value; }
  [[nodiscard]] bool Enabled() const override { return enabled; }
  void SetEnabled(bool value) override { enabled = value; }
  [[nodiscard]] std::string Caption() const override { return caption; }
  void SetCaption(const std::string& value) override { caption = value; }

  bool checked = false;
  bool enabled = true;
  std::string caption;
};

class FakeTextField : public platform::TextField {
 public:
  [[nodiscard]] std::string Text() const override { return text; }
  void SetText(const std::string& value) override { text = value; }

  std::string text;
};

class FakeWindow : public platform::WindowSurface {
 public:
  platform::StatusBar& stbTrevasse() override { return status; }
  platform::MenuItem& mnuPrint() override { return print; }
  platform::MenuItem& mnuPrintAllMail() override { return printAllMail; }
  platform::MenuItem& mnuFoward() override { return foward; }
  platform::TextField& txtFrom() override { return from; }
  platform::TextField& txtSubject() override { return subject; }
  platform::TextField& txtReceived() override { return received; }
  platform::TextField& txtSent() override { return sent; }
  platform::TextField& txtMessageType() override { return messageType; }

  // Sets the three options: printing, "Proceed with all mail", and forwarding
  // (checked, and enabled as when targets exist).
  void options(bool printOn, bool allMail, bool forwardChecked, bool forwardEnabled = true) {
    print.checked = printOn;
    printAllMail.checked = allMail;
    foward.checked = forwardChecked;
    foward.enabled = forwardEnabled;
  }

  FakeStatusBar status;
  FakeMenuItem print;
  FakeMenuItem printAllMail;
  FakeMenuItem foward;
  FakeTextField from;
  FakeTextField subject;
  FakeTextField received;
  FakeTextField sent;
  FakeTextField messageType;
};

}  // namespace trevasse::testing
