#pragma once

#include <QFont>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/FilePrinter.h"
#include "platform/LinePrinter.h"

namespace trevasse::platform {

// A LinePrinter that draws its document with QPainter into a PDF and hands the
// finished PDF to a FilePrinter, so that the print system's answer to the job
// reaches the caller (Qt's own print path would swallow a refusal).
//
// Page: A4 portrait, margins of 57 points (about 20 mm) on every side. Lines are laid out when they
// end: every piece of a line sits on one baseline, and the line is as tall as
// the tallest font used on it. A line wider than the page wraps where Qt's
// text layout may break it (at a blank, between two ideographs), otherwise
// between two characters; each item is broken once, so the cost grows with
// the length of the text. A document longer than a page goes on onto further
// pages.
//
// A column is the advance width of the digit "0" of the current font (the
// width a "ch" unit has in style sheets). It is the same in Arial and in its
// metric-compatible substitute, and digits all share it, so columns of numbers
// line up. Moving to a column left of the print position leaves the position
// where it is: text is never printed over other text. A tab in an item moves
// to the next multiple of eight columns; other control characters have no
// glyph and are left out.
//
// The printer starts every document in Arial 10 points, neither bold nor
// underlined; EndDoc returns the printer to that font, so each job looks the
// same whatever the one before it set. Where Arial, Times New Roman or
// Courier New is not installed, the metric-compatible Liberation family of the
// same shape stands in for it, so that text measured for the one fits the other.
//
// Needs a QGuiApplication (QT_QPA_PLATFORM=offscreen is enough); a printer
// may be used on a thread other than the application's, as the text
// typesetter does beside the window, one thread per printer. The PDF lives
// in a private temporary file (mode 0600) only until EndDoc has handed it on;
// a printer destroyed before EndDoc sends nothing.
class QtLinePrinter final : public LinePrinter {
 public:
  inline static const std::string kStartFontName = "Arial";
  static constexpr double kStartFontSize = 10.0;

  // `temporaryFolder` holds the PDF while it is made (the system's temporary
  // folder when empty); `jobTitle` names every job in the print queue.
  explicit QtLinePrinter(FilePrinter& files, std::string jobTitle = "Trevasse mail",
                         std::filesystem::path temporaryFolder = {});
  ~QtLinePrinter() override;
  QtLinePrinter(const QtLinePrinter&) = delete;
  QtLinePrinter& operator=(const QtLinePrinter&) = delete;

  void setFontName(const std::string& name) override;
  void setFontSize(double points) override;
  void setFontBold(bool bold) override;
  void setFontUnderline(bool underline) override;

  void print(const std::string& text) override;
  void printLine(const std::string& text) override;
  void endLine() override;
  void moveToColumn(int column) override;

  // Rows of the current font: the rows a page holds in it, less those the
  // current page has used already.
  std::size_t rowsLeft(int pages) override;
  std::size_t printLineWithin(const std::string& text, std::size_t rows) override;

  PrintResult endDoc() override;
  PrintResult endDocTracked(const JobCreated& created) override;
  JobFate fateOf(const PrintJob& job) override { return files_.fateOf(job); }
  // A page job is followed to its end like any other: the print system tells.
  JobProgress progressOf(const PrintJob& job) override { return files_.progressOf(job); }

 private:
  struct Document;

  // One element of the line being built: a text item in its font, a move to
  // a column, or a tab (a move to the next multiple of eight columns).
  struct Piece {
    enum class Kind { Text, Column, Tab };
    Kind kind = Kind::Text;
    QFont font;
    QString text;
    int column = 0;
  };

  [[nodiscard]] QFont currentFont() const;
  Document& document();
  void addText(const std::string& text);
  // Lays the current line out and draws as many of its rows as the row
  // budget allows, counting the rest as left out.
  void finishLine();
  void resetFont();

  FilePrinter& files_;
  std::string jobTitle_;
  std::filesystem::path temporaryFolder_;

  std::string fontName_;
  double fontSize_ = kStartFontSize;
  bool fontBold_ = false;
  bool fontUnderline_ = false;

  std::unique_ptr<Document> document_;
  std::vector<Piece> line_;
  // While PrintLineWithin runs: how many more rows may be drawn, and how many
  // were left out.
  std::size_t rowBudget_ = std::numeric_limits<std::size_t>::max();
  std::size_t rowsLeftOut_ = 0;
};

}  // namespace trevasse::platform
