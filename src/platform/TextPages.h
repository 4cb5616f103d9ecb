#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Outcome.h"
#include "platform/LinePrinter.h"

namespace trevasse::platform {

// The mark of a cut: "… 3,812 more lines not printed".
std::string linesLeftOutText(std::uint64_t lines);
// The same without the mark in front, inside a sentence ("3,812 more lines not printed").
std::string linesLeftOutCount(std::uint64_t lines);

// What printTextWithin did.
struct TextPrinted {
  base::Outcome outcome = base::Outcome::done();
  // The lines of the text that did not fit (0 when all of it fitted): the
  // rows of the line that was cut, and every line after it.
  std::uint64_t linesLeftOut = 0;
};

// Prints the plain text behind `fd`, read from its start, onto `printer`, one
// line of the text per line, in a fixed-width face so that the columns of a
// table or a log stay where they were. Within `pages` pages (0: no limit) it
// stops where the pages are full and ends on the mark of the cut
// (linesLeftOutText); the rest of the file is then only counted, never laid
// out, so that a text of many megabytes costs no more than its first pages.
//
// Each line is decoded on its own: UTF-8 as it is, damaged UTF-8 repaired,
// anything else read as windows-1252 (see textAsUtf8). A line longer than a
// few ten thousand bytes is printed in pieces, each starting a line, so that
// no more than a piece is held at once. The document is not ended.
//
// `stopped` is asked before each line; true ends the work there with a
// transient outcome (the program is shutting down).
TextPrinted printTextWithin(LinePrinter& printer, int fd, int pages,
                            const std::function<bool()>& stopped = {});

// Lays a sent plain-text file out as a PDF of its own, so that the print
// filters are never asked to turn an unknown amount of text into pages.
class TextTypesetter {
 public:
  // What typeset() made.
  struct Typeset {
    base::Outcome outcome = base::Outcome::done();
    std::uint64_t linesLeftOut = 0;  // see TextPrinted
  };

  virtual ~TextTypesetter() = default;
  // Writes the PDF of the text behind `textFd` (within `pages` pages, 0: no
  // limit) into `pdfFd` from its start. `title` names the document. It may
  // run on any thread, one text at a time; `stopped` ends it early (see
  // printTextWithin).
  virtual Typeset typeset(int textFd, int pdfFd, int pages, const std::string& title,
                          const std::function<bool()>& stopped = {}) = 0;
};

}  // namespace trevasse::platform
