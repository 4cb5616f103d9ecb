#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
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
//   "column 13", "printLine 'Ann'", "endLine", "endDoc",
//   "printLine 'Quarterly figures' within 3 rows".
// Line breaks and tabs inside an item are written as \r, \n and \t, so every
// operation stays on its one line.
//
// For the room on its pages it takes every line to be one row (a line break
// inside an item ends a row), `rowsPerPage` of them to a page.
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
    rowsUsed_ += lineBreaks(text);
  }
  void printLine(const std::string& text) override {
    operations_.push_back("printLine '" + escaped(text) + "'");
    rowsUsed_ += lineBreaks(text) + 1;
  }
  void endLine() override {
    operations_.push_back("endLine");
    ++rowsUsed_;
  }
  void moveToColumn(int column) override {
    operations_.push_back("column " + std::to_string(column));
  }

  std::size_t rowsLeft(int pages) override {
    if (pages <= 0) return std::numeric_limits<std::size_t>::max();
    const std::size_t room = static_cast<std::size_t>(pages) * rowsPerPage;
    return rowsUsed_ < room ? room - rowsUsed_ : 0;
  }
  std::size_t printLineWithin(const std::string& text, std::size_t rows) override {
    operations_.push_back("printLine '" + escaped(text) + "' within " + std::to_string(rows) +
                          " rows");
    const std::size_t lines = lineBreaks(text) + 1;
    const std::size_t drawn = std::min(lines, rows);
    rowsUsed_ += drawn;
    return lines - drawn;
  }
  // The rows the current document has used, and those the last one ended
  // with.
  [[nodiscard]] std::size_t rowsUsed() const { return rowsUsed_; }
  [[nodiscard]] std::size_t rowsOfLastDocument() const { return rowsOfLastDocument_; }

  std::size_t rowsPerPage = 60;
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
    rowsOfLastDocument_ = std::exchange(rowsUsed_, 0);
    if (refusal_) return {.outcome = *refusal_};
    const std::size_t pages = (rowsOfLastDocument_ + rowsPerPage - 1) / rowsPerPage;
    return {.jobId = ++lastJobId_, .pages = static_cast<int>(std::max<std::size_t>(pages, 1))};
  }

 private:
  // "\r\n", "\n" and "\r" each count once, as the printer reads them.
  static std::size_t lineBreaks(const std::string& text) {
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
        ++breaks;
      }
    }
    return breaks;
  }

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
  std::size_t rowsUsed_ = 0;
  std::size_t rowsOfLastDocument_ = 0;
  std::optional<base::Outcome> refusal_;
  int lastJobId_ = 0;
};

}  // namespace trevasse::testing
