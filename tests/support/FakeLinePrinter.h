#pragma once

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/Outcome.h"
#include "platform/LinePrinter.h"

namespace trevasse::testing {

// A line printer that only writes down what it was asked to do, one readable
// line per operation, so that a test can compare a whole printout with one
// expected list:
//   "font Arial", "size 16", "bold on", "underline off", "print 'From :'",
//   "column 13", "printLine 'Ann'", "endLine", "endDoc".
// Line breaks and tabs inside an item are written as \r, \n and \t, so every
// operation stays on its one line.
class FakeLinePrinter final : public platform::LinePrinter {
 public:
  // From now on EndDoc answers with `refusal` (until acceptJobs()).
  void refuseJobs(base::Outcome refusal) { refusal_ = std::move(refusal); }
  void refuseJobs() {
    refuseJobs(base::Outcome::permanent("print: Trevasse mail: the queue refused the job"));
  }
  void acceptJobs() { refusal_.reset(); }

  [[nodiscard]] const std::vector<std::string>& operations() const { return operations_; }
  void clear() { operations_.clear(); }

  void setFontName(const std::string& name) override { operations_.push_back("font " + name); }
  void setFontSize(double points) override {
    std::ostringstream line;
    line << "size " << points;
    operations_.push_back(line.str());
  }
  void setFontBold(bool bold) override { operations_.push_back(bold ? "bold on" : "bold off"); }
  void setFontUnderline(bool underline) override {
    operations_.push_back(underline ? "underline on" : "underline off");
  }

  void print(const std::string& text) override {
    operations_.push_back("print '" + escaped(text) + "'");
  }
  void printLine(const std::string& text) override {
    operations_.push_back("printLine '" + escaped(text) + "'");
  }
  void endLine() override { operations_.push_back("endLine"); }
  void moveToColumn(int column) override {
    operations_.push_back("column " + std::to_string(column));
  }

  // Where a page job stands: the next of `progressScript`, while it holds
  // answers, and else completed.
  platform::JobProgress progressOf(const platform::PrintJob&) override {
    if (progressScript.empty()) return {};
    platform::JobProgress next = progressScript.front();
    progressScript.pop_front();
    return next;
  }
  std::deque<platform::JobProgress> progressScript;

  platform::PrintResult endDoc() override {
    operations_.push_back("endDoc");
    if (refusal_) return {.outcome = *refusal_};
    return {.jobId = ++lastJobId_};
  }

 private:
  static std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
      switch (c) {
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  std::vector<std::string> operations_;
  std::optional<base::Outcome> refusal_;
  int lastJobId_ = 0;
};

}  // namespace trevasse::testing
