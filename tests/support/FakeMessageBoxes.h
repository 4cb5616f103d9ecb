#pragma once

// Message boxes that only record their texts. A fatal box throws FatalEnd, so
// the flow under test stops where the program would have ended.

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MessageBoxes.h"

namespace trevasse::testing {

// Stands for the end of the program after a fatal message box.
class FatalEnd : public std::runtime_error {
 public:
  explicit FatalEnd(const std::string& text) : std::runtime_error(text) {}
};

class FakeMessageBoxes : public platform::MessageBoxes {
 public:
  void show(const std::string& text, const std::string& reason = {}) override {
    shown.push_back(text);
    reasons.push_back(reason);
  }
  [[noreturn]] void fatal(const std::string& text, const std::string& reason = {}) override {
    show(text, reason);
    fatalTexts.push_back(text);
    throw FatalEnd(text);
  }

  std::vector<std::string> shown;       // every box, the fatal one included, in order
  std::vector<std::string> reasons;     // each box's reason, in the order of shown
  std::vector<std::string> fatalTexts;  // the fatal one, if any
};

}  // namespace trevasse::testing
