#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "platform/FilePrinter.h"

namespace trevasse::platform {

// The default printer used the way a line printer is: text items go onto the
// current line in the current font, and the whole document goes to the print
// system as one job when it is ended.
//
// A document opens with the first output (an item, a line end or a column
// move) and closes with EndDoc; setting a font property is not output. Text is
// UTF-8; a line break inside an item ("\n", "\r\n" or "\r") ends the line there,
// so a mail body printed as one item comes out as many lines as it has.
class LinePrinter {
 public:
  virtual ~LinePrinter() = default;

  // The font properties. A change applies to everything printed after it,
  // also later on the same line.
  virtual void setFontName(const std::string& name) = 0;
  virtual void setFontSize(double points) = 0;
  virtual void setFontBold(bool bold) = 0;
  virtual void setFontUnderline(bool underline) = 0;

  // Prints an item and leaves the print position right behind it.
  virtual void print(const std::string& text) = 0;
  // Prints an item and ends the line.
  virtual void printLine(const std::string& text) = 0;
  // Ends the current line; a line with nothing on it is an empty line in the
  // current font.
  virtual void endLine() = 0;
  // Moves the print position to `column` of the current line. Column 1 is the
  // start of the line; a column is one character cell of the current font.
  virtual void moveToColumn(int column) = 0;

  // For a caller that must keep a document within a number of pages: how
  // many more rows of the current font fit into the document, from the start
  // of the current line on, before it would take more than `pages` pages
  // (none at all when it has taken more already). Zero or fewer pages is no
  // limit. A printer that cannot tell says there is no limit.
  virtual std::size_t rowsLeft(int pages) {
    (void)pages;
    return std::numeric_limits<std::size_t>::max();
  }

  // Prints an item and ends the line, as PrintLine does, but puts no more
  // than `rows` rows of that line (what was on it before included) onto the
  // page: a line longer than that is cut after its last row that fits. Gives
  // how many of its rows were left out, 0 when it fitted.
  virtual std::size_t printLineWithin(const std::string& text, std::size_t rows) {
    (void)rows;
    printLine(text);
    return 0;
  }

  // Ends the document and sends everything printed since it began as one print
  // job; the result says whether the print system accepted it.
  virtual PrintResult endDoc() = 0;

  // EndDoc, telling `created` of the job before its document goes out (see
  // FilePrinter::PrintFileTracked). A printer that has no such moment tells
  // it once the job is accepted.
  virtual PrintResult endDocTracked(const JobCreated& created) {
    return tellAcceptedJob(endDoc(), created);
  }

  // What became of a job made through EndDocTracked in an earlier run (see
  // FilePrinter::FateOf); one that cannot be asked about was lost.
  virtual JobFate fateOf(const PrintJob& job) {
    (void)job;
    return JobFate::Lost;
  }

  // Where a job made through EndDocTracked stands now (see
  // FilePrinter::ProgressOf). A printer that can only tell whether the print
  // system received the job counts a received one as completed.
  virtual JobProgress progressOf(const PrintJob& job) {
    switch (fateOf(job)) {
      case JobFate::Received:
        return {};
      case JobFate::Unknown:
        return {.stage = JobProgress::Stage::Unknown};
      case JobFate::Lost:
        break;
    }
    return {.stage = JobProgress::Stage::Lost};
  }
};

}  // namespace trevasse::platform
