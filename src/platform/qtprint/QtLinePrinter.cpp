#include "platform/qtprint/QtLinePrinter.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPen>
#include <QPointF>
#include <QRawFont>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace trevasse::platform {

namespace {

// Device units per inch of the PDF. High enough that glyph advances need no
// rounding, so measured and drawn text line up.
constexpr int kResolution = 1200;
// About 20 mm. The PDF's printable area is a whole number of points, so the
// margin is given in whole points to keep it exactly where it is said to be.
constexpr double kMarginPoints = 57.0;
constexpr int kTabColumns = 8;
// Rows are stacked by adding their heights; a row that fits exactly must not
// be pushed onto the next page by the rounding of that sum.
constexpr double kFitTolerance = 1e-6;

// Documents written for the common office faces must keep their measurements
// where those faces are missing, so each is replaced by the Liberation face
// that shares its metrics. Fontconfig usually does this by itself; saying it
// here keeps it true on a system whose fontconfig lacks those aliases.
void installMetricSubstitutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::pair<const char*, const char*> substitutes[] = {
        {"Arial", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"},
    };
    for (const auto& [family, substitute] : substitutes) {
      if (!QFontDatabase::hasFamily(QString::fromLatin1(family)) &&
          QFontDatabase::hasFamily(QString::fromLatin1(substitute))) {
        QFont::insertSubstitution(QString::fromLatin1(family), QString::fromLatin1(substitute));
      }
    }
  });
}

// Whether Qt found no font for a run's glyphs: for a letter of a script that
// no installed font covers, or none that Qt accepts for it (Qt 6.4 accepts a
// font for a script that needs shaping only where the font's GSUB table names
// that script, and Noto Sans Thaana has no GSUB table, so every Thaana letter
// comes here). Qt then stands in a font of boxes whose description was never
// filled in: it names no family (asking it for one reads the first of an
// empty list, and the program dies) and has no pixel size. The pixel size can
// be asked safely and tells such a font apart, since every font Qt did find
// is given the size it is drawn at. Nothing else of such a font is used: its
// glyphs go onto the page as boxes drawn here.
bool lacksFont(const QRawFont& font) { return !font.isValid() || font.pixelSize() <= 0; }

// Whether the glyphs of a font are colour bitmaps, as those of Noto Color
// Emoji are. A PDF cannot carry such a font: its glyphs would print as
// nothing. The answer is kept per family, since reading a font's tables
// copies them; printers on two threads (the mail page, a text laid out
// beside the window) share what is kept. Only for a font Qt found (see
// lacksFont).
bool hasColourBitmaps(const QRawFont& font) {
  static std::mutex guard;
  static QHash<QString, bool> known;
  const QString family = font.familyName();
  {
    const std::lock_guard<std::mutex> lock(guard);
    const auto found = known.constFind(family);
    if (found != known.constEnd()) return *found;
  }
  const bool colour = !font.fontTable("CBLC").isEmpty() || !font.fontTable("COLR").isEmpty();
  const std::lock_guard<std::mutex> lock(guard);
  known.insert(family, colour);
  return colour;
}

// How the glyphs of a run go onto the page.
enum class RunKind {
  Text,    // as text, in the run's font
  Colour,  // as pictures, one per glyph
  NoFont,  // as boxes: Qt found no font for them
};

RunKind kindOf(const QGlyphRun& run) {
  const QRawFont font = run.rawFont();
  if (lacksFont(font)) return RunKind::NoFont;
  return hasColourBitmaps(font) ? RunKind::Colour : RunKind::Text;
}

// Draws the glyphs of a colour font as pictures at the printer's resolution,
// as Qt's raster engine renders them.
void drawColourGlyphs(QPainter& painter, const QGlyphRun& run, const QPointF& origin) {
  const QRawFont font = run.rawFont();
  const QList<quint32> glyphs = run.glyphIndexes();
  const QList<QPointF> positions = run.positions();
  const QList<QPointF> advances = font.advancesForGlyphIndexes(glyphs);
  const double ascent = font.ascent();
  const double height = ascent + font.descent();
  for (qsizetype i = 0; i < glyphs.size() && i < positions.size() && i < advances.size(); ++i) {
    const QSize size(std::max(1, static_cast<int>(std::ceil(advances[i].x()))),
                     std::max(1, static_cast<int>(std::ceil(height))));
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QGlyphRun single;
    single.setRawFont(font);
    single.setGlyphIndexes({glyphs[i]});
    single.setPositions({QPointF(0, ascent)});
    {
      QPainter raster(&picture);
      raster.drawGlyphRun(QPointF(0, 0), single);
    }
    const QPointF at = origin + positions[i] - QPointF(0, ascent);
    painter.drawImage(QRectF(at, QSizeF(size)), picture);
  }
}

// Draws each glyph of a run without a font as the box a font shows for a
// character it lacks: an outline as wide as an average character of the
// text's own font and as tall as its capitals, standing on the baseline. The
// reader sees that a character stood there; Qt's own stand-in would print a
// solid block the size of the whole em.
void drawMissingGlyphs(QPainter& painter, const QGlyphRun& run, const QPointF& origin,
                       const QFontMetricsF& metrics) {
  const double stroke = std::max(metrics.lineWidth(), 1.0);
  const QSizeF box(metrics.averageCharWidth(), metrics.capHeight());
  painter.save();
  painter.setPen(QPen(painter.pen().color(), stroke));
  painter.setBrush(Qt::NoBrush);
  for (const QPointF& position : run.positions()) {
    // The stroke stays within the box.
    const QRectF outline(origin + position - QPointF(0, box.height()), box);
    painter.drawRect(outline.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
  }
  painter.restore();
}

// Draws runs one by one, each as its kind wants. Runs without a font are
// left out where `blank` says the runs stand for blanks only.
void drawRuns(QPainter& painter, const QList<QGlyphRun>& runs, const QPointF& origin,
              const QFontMetricsF& metrics, bool blank) {
  for (const QGlyphRun& run : runs) {
    switch (kindOf(run)) {
      case RunKind::Text: {
        // The line's underline is drawn once, under all of it (drawUnderline).
        QGlyphRun bare = run;
        bare.setUnderline(false);
        painter.drawGlyphRun(origin, bare);
        break;
      }
      case RunKind::Colour:
        drawColourGlyphs(painter, run, origin);
        break;
      case RunKind::NoFont:
        if (!blank) drawMissingGlyphs(painter, run, origin, metrics);
        break;
    }
  }
}

// Underlines a line drawn run by run in the layout's font, from its first
// glyph to its last. Drawn with each run, the underline would start and end
// with the runs and leave gaps where pictures and boxes stand.
void drawUnderline(QPainter& painter, const QTextLine& line, const QPointF& origin,
                   const QFontMetricsF& metrics) {
  const double y = origin.y() + line.y() + line.ascent() + metrics.underlinePos();
  const double left = origin.x() + line.x();
  painter.save();
  painter.setPen(QPen(painter.pen().color(), std::max(metrics.lineWidth(), 1.0)));
  painter.drawLine(QPointF(left, y), QPointF(left + line.naturalTextWidth(), y));
  painter.restore();
}

// Draws a laid-out line of `layout`. Text goes into the PDF as text; the
// glyphs of a colour font go in as pictures, and those Qt found no font for
// as boxes.
void drawLine(QPainter& painter, const QTextLayout& layout, const QTextLine& line,
              const QPointF& origin) {
  const QList<QGlyphRun> runs = line.glyphRuns();
  bool colour = false;
  bool noFont = false;
  for (const QGlyphRun& run : runs) {
    const RunKind kind = kindOf(run);
    colour = colour || kind == RunKind::Colour;
    noFont = noFont || kind == RunKind::NoFont;
  }
  if (!colour && !noFont) {
    line.draw(&painter, origin);
    return;
  }
  const QFontMetricsF metrics(layout.font(), painter.device());
  if (layout.font().underline()) drawUnderline(painter, line, origin, metrics);
  if (!noFont) {
    drawRuns(painter, runs, origin, metrics, false);
    return;
  }
  // Qt gives a run without a font the blanks next to the letters it could
  // not find a font for as well, and a box for a blank would run the words
  // together. Such a line is drawn in stretches of blanks and of everything
  // else, and only the latter get boxes.
  const QString text = layout.text();
  const int end = line.textStart() + line.textLength();
  for (int start = line.textStart(); start < end;) {
    const bool blank = text[start].isSpace();
    int stop = start + 1;
    while (stop < end && text[stop].isSpace() == blank) ++stop;
    drawRuns(painter, line.glyphRuns(start, stop - start), origin, metrics, blank);
    start = stop;
  }
}

std::filesystem::path toPath(const QString& name) {
  return {QFile::encodeName(name).toStdString()};
}

}  // namespace

// The PDF being drawn. Members are destroyed in reverse order: the painter
// lets go of the writer before the writer lets go of the file, and the file
// removes itself last.
struct QtLinePrinter::Document {
  QTemporaryFile file;
  std::unique_ptr<QPdfWriter> writer;
  QPainter painter;
  QString failure;  // why no PDF can be made; output is dropped once set
  double width = 0;
  double height = 0;
  double y = 0;  // top of the next line, measured from the top of the printable area
  int page = 1;  // the page being drawn, counted from 1

  Document(const std::filesystem::path& folder, const std::string& title) {
    const QString dir = folder.empty() ? QDir::tempPath() : QFile::decodeName(folder.c_str());
    file.setFileTemplate(dir + QStringLiteral("/trevasse-print-XXXXXX.pdf"));
    if (!file.open()) {
      failure =
          QStringLiteral("cannot create the page file in %1: %2").arg(dir, file.errorString());
      return;
    }
    writer = std::make_unique<QPdfWriter>(&file);
    writer->setResolution(kResolution);
    writer->setPageLayout(QPageLayout(
        QPageSize(QPageSize::A4), QPageLayout::Portrait,
        QMarginsF(kMarginPoints, kMarginPoints, kMarginPoints, kMarginPoints), QPageLayout::Point));
    writer->setTitle(QString::fromStdString(title));
    writer->setCreator(QStringLiteral("Trevasse"));
    if (!painter.begin(writer.get())) {
      failure = QStringLiteral("cannot draw into the page file %1").arg(file.fileName());
      return;
    }
    // The painter's origin is the top left corner of the printable area.
    const QRect area = writer->pageLayout().paintRectPixels(kResolution);
    width = area.width();
    height = area.height();
  }
};

QtLinePrinter::QtLinePrinter(FilePrinter& files, std::string jobTitle,
                             std::filesystem::path temporaryFolder)
    : files_(files), jobTitle_(std::move(jobTitle)), temporaryFolder_(std::move(temporaryFolder)) {
  installMetricSubstitutes();
  resetFont();
}

QtLinePrinter::~QtLinePrinter() = default;

void QtLinePrinter::setFontName(const std::string& name) { fontName_ = name; }

void QtLinePrinter::setFontSize(double points) {
  // A size of zero or less has no glyphs to show; the font keeps its size.
  if (points > 0) fontSize_ = points;
}

void QtLinePrinter::setFontBold(bool bold) { fontBold_ = bold; }

void QtLinePrinter::setFontUnderline(bool underline) { fontUnderline_ = underline; }

void QtLinePrinter::print(const std::string& text) { addText(text); }

void QtLinePrinter::printLine(const std::string& text) {
  addText(text);
  finishLine();
}

void QtLinePrinter::endLine() {
  document();
  finishLine();
}

void QtLinePrinter::moveToColumn(int column) {
  document();
  line_.push_back({Piece::Kind::Column, currentFont(), {}, std::max(column, 1)});
}

std::size_t QtLinePrinter::printLineWithin(const std::string& text, std::size_t rows) {
  // The item's own line breaks end lines inside addText; the budget holds
  // across all of them.
  rowBudget_ = rows;
  rowsLeftOut_ = 0;
  addText(text);
  finishLine();
  rowBudget_ = std::numeric_limits<std::size_t>::max();
  return std::exchange(rowsLeftOut_, 0);
}

std::size_t QtLinePrinter::rowsLeft(int pages) {
  if (pages <= 0) return std::numeric_limits<std::size_t>::max();
  Document& doc = document();
  if (!doc.failure.isEmpty()) return std::numeric_limits<std::size_t>::max();
  if (doc.page > pages) return 0;
  const QFontMetricsF metrics(currentFont(), doc.writer.get());
  const double row = metrics.ascent() + metrics.descent() + metrics.leading();
  // A page takes at least one row, however tall (see finishLine).
  const auto fitting = [&](double room) {
    return static_cast<std::size_t>(std::max(std::floor((room + kFitTolerance) / row), 0.0));
  };
  const std::size_t perPage = std::max<std::size_t>(fitting(doc.height), 1);
  const std::size_t here = doc.y > 0 ? fitting(doc.height - doc.y) : perPage;
  return here + static_cast<std::size_t>(pages - doc.page) * perPage;
}

PrintResult QtLinePrinter::endDoc() { return endDocTracked({}); }

PrintResult QtLinePrinter::endDocTracked(const JobCreated& created) {
  if (!document_) return {};  // nothing was printed, so there is no job to send
  if (!line_.empty()) finishLine();
  const std::unique_ptr<Document> doc = std::move(document_);
  resetFont();

  if (doc->failure.isEmpty()) {
    if (!doc->painter.end()) doc->failure = QStringLiteral("cannot finish the page file");
    doc->writer.reset();
    if (doc->failure.isEmpty() &&
        (!doc->file.flush() || doc->file.error() != QFileDevice::NoError)) {
      doc->failure = QStringLiteral("cannot write the page file %1: %2")
                         .arg(doc->file.fileName(), doc->file.errorString());
    }
  }
  if (!doc->failure.isEmpty()) {
    // Most reasons (a full disk, a missing temporary folder) go away again.
    return {base::Outcome::transient("print: " + jobTitle_ + ": " + doc->failure.toStdString())};
  }
  return files_.printFileTracked(toPath(doc->file.fileName()), jobTitle_, created);
}

QFont QtLinePrinter::currentFont() const {
  QFont font(QString::fromStdString(fontName_));
  font.setPointSizeF(fontSize_);
  font.setBold(fontBold_);
  font.setUnderline(fontUnderline_);
  return font;
}

QtLinePrinter::Document& QtLinePrinter::document() {
  if (!document_) document_ = std::make_unique<Document>(temporaryFolder_, jobTitle_);
  return *document_;
}

void QtLinePrinter::resetFont() {
  fontName_ = kStartFontName;
  fontSize_ = kStartFontSize;
  fontBold_ = false;
  fontUnderline_ = false;
}

void QtLinePrinter::addText(const std::string& text) {
  document();
  const QString all = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const QFont font = currentFont();
  QString run;
  auto flush = [&] {
    if (!run.isEmpty()) line_.push_back({Piece::Kind::Text, font, run, 0});
    run.clear();
  };
  for (qsizetype i = 0; i < all.size(); ++i) {
    const QChar c = all[i];
    if (c == u'\r' || c == u'\n') {
      flush();
      finishLine();
      if (c == u'\r' && i + 1 < all.size() && all[i + 1] == u'\n') ++i;
    } else if (c == u'\t') {
      flush();
      line_.push_back({Piece::Kind::Tab, font, {}, 0});
    } else if (c.category() != QChar::Other_Control) {
      // Other control characters have no glyph; a printer would skip them.
      run.append(c);
    }
  }
  flush();
}

namespace {

// One row on the page: the laid-out lines of text placed on it, and the
// tallest metrics among them.
struct Row {
  struct Placed {
    const QTextLayout* layout;
    int line;  // the index of the laid-out line in `layout`
    double x;
  };
  std::vector<Placed> placed;
  double ascent = 0;
  double descent = 0;
  double leading = 0;
};

// How far a piece of text may run on before its first break opportunity is
// looked for; a word longer than this is wider than any row.
constexpr qsizetype kLongestWord = 1024;
// A run without a break opportunity that is longer than this is laid out
// on its own (see RowBuilder::addText). Shorter runs than this may still be
// wider than a row; they are broken between characters all the same.
constexpr qsizetype kLongRun = 256;
// How long a piece of a paragraph one QTextLayout takes at most, give or
// take a word.
constexpr qsizetype kPiece = 4096;

// The width of the text up to its first line-break opportunity, trailing
// blanks left out (they may hang past the row's end).
double firstWordWidth(const QFontMetricsF& metrics, const QString& text) {
  const QString head = text.left(kLongestWord);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, head);
  qsizetype end = finder.toNextBoundary();
  if (end <= 0) end = head.size();
  while (end > 0 && head[end - 1].isSpace()) --end;
  if (end == head.size() && head.size() < text.size())
    return std::numeric_limits<double>::infinity();
  return metrics.horizontalAdvance(head.left(end));
}

// Cuts one logical line into rows no wider than `width`. Each text piece is
// broken by one QTextLayout, once, so the cost grows with the length of the
// text and not with its square.
class RowBuilder {
 public:
  RowBuilder(double width, const QPaintDevice* device) : width_(width), device_(device), rows_(1) {}

  void moveTo(double x) {
    x_ = std::max(x_, x);
    if (x_ > width_) newRow();
  }
  [[nodiscard]] double x() const { return x_; }

  void addText(const QFont& font, const QFontMetricsF& metrics, const QString& text) {
    // Qt looks for the next break opportunity before it knows that a row is
    // full, so a long run without one would be scanned again for every row it
    // fills. Such a run is laid out by itself, broken between any two
    // characters from the start; the text around it keeps its word breaks.
    // A long paragraph is laid out in pieces cut at break opportunities, each
    // going on where the one before ended: the rows are the same, and the
    // cost of a row does not grow with the length of its paragraph.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    qsizetype segment = 0;
    qsizetype previous = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
      if (at - previous > kLongRun) {
        if (previous > segment) {
          addSegment(font, metrics, text.mid(segment, previous - segment),
                     QTextOption::WrapAtWordBoundaryOrAnywhere);
        }
        addSegment(font, metrics, text.mid(previous, at - previous), QTextOption::WrapAnywhere);
        segment = at;
      } else if (at - segment >= kPiece && at < text.size()) {
        addSegment(font, metrics, text.mid(segment, at - segment),
                   QTextOption::WrapAtWordBoundaryOrAnywhere);
        segment = at;
      }
      previous = at;
    }
    if (segment < text.size()) {
      addSegment(font, metrics, segment == 0 ? text : text.mid(segment),
                 QTextOption::WrapAtWordBoundaryOrAnywhere);
    }
  }

  std::vector<Row> takeRows() { return std::move(rows_); }
  // The layouts the rows' lines belong to; they must outlive the drawing.
  std::vector<std::unique_ptr<QTextLayout>> takeLayouts() { return std::move(layouts_); }

 private:
  // Lays out one stretch of text from the print position on.
  void addSegment(const QFont& font, const QFontMetricsF& metrics, const QString& text,
                  QTextOption::WrapMode wrap) {
    // A word that does not fit behind what is already on the row goes onto a
    // fresh row, where it may fit whole.
    if (x_ > 0 && firstWordWidth(metrics, text) > width_ - x_) newRow();

    auto layout = std::make_unique<QTextLayout>(text, font, device_);
    QTextOption option;
    // At a blank where there is one, else between two characters; Qt's line
    // breaking also knows where scripts without blanks may break.
    option.setWrapMode(wrap);
    option.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
      if (line.lineNumber() > 0) newRow();
      line.setLineWidth(std::max(width_ - x_, 1.0));
      line.setPosition(QPointF(0, 0));
      Row& row = rows_.back();
      row.placed.push_back({layout.get(), line.lineNumber(), x_});
      // The row is as tall as the printer's own fonts on it make it, also
      // where a glyph came from a fallback font with other metrics: every
      // row of one font is then as tall as the next, and glyphs of every
      // script keep within that height in practice.
      row.ascent = std::max(row.ascent, metrics.ascent());
      row.descent = std::max(row.descent, metrics.descent());
      row.leading = std::max(row.leading, metrics.leading());
      x_ += line.horizontalAdvance();
    }
    layout->endLayout();
    layouts_.push_back(std::move(layout));
  }

  void newRow() {
    rows_.emplace_back();
    x_ = 0;
  }

  double width_;
  const QPaintDevice* device_;
  double x_ = 0;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<QTextLayout>> layouts_;
};

}  // namespace

void QtLinePrinter::finishLine() {
  Document& doc = document();
  std::vector<Piece> pieces = std::exchange(line_, {});
  if (!doc.failure.isEmpty()) return;

  RowBuilder builder(doc.width, doc.writer.get());
  for (const Piece& piece : pieces) {
    const QFontMetricsF metrics(piece.font, doc.writer.get());
    const double cell = metrics.horizontalAdvance(u'0');
    switch (piece.kind) {
      case Piece::Kind::Column:
        builder.moveTo((piece.column - 1) * cell);
        break;
      case Piece::Kind::Tab: {
        const double stop = kTabColumns * cell;
        builder.moveTo((std::floor(builder.x() / stop) + 1) * stop);
        break;
      }
      case Piece::Kind::Text:
        builder.addText(piece.font, metrics, piece.text);
        break;
    }
  }

  const std::vector<std::unique_ptr<QTextLayout>> layouts = builder.takeLayouts();
  const std::vector<Row> laidOut = builder.takeRows();
  const QFontMetricsF empty(currentFont(), doc.writer.get());
  const std::size_t drawn = std::min(rowBudget_, laidOut.size());
  if (rowBudget_ != std::numeric_limits<std::size_t>::max()) rowBudget_ -= drawn;
  rowsLeftOut_ += laidOut.size() - drawn;
  for (std::size_t index = 0; index < drawn; ++index) {
    const Row& row = laidOut[index];
    // A row without text is an empty line in the font current at its end.
    const bool blank = row.placed.empty();
    const double ascent = blank ? empty.ascent() : row.ascent;
    const double lineHeight =
        ascent + (blank ? empty.descent() + empty.leading() : row.descent + row.leading);
    if (doc.y > 0 && doc.y + lineHeight > doc.height + kFitTolerance) {
      doc.writer->newPage();
      doc.y = 0;
      ++doc.page;
    }
    for (const Row::Placed& placed : row.placed) {
      const QTextLine line = placed.layout->lineAt(placed.line);
      drawLine(doc.painter, *placed.layout, line,
               QPointF(placed.x, doc.y + ascent - line.ascent()));
    }
    doc.y += lineHeight;
  }
}

}  // namespace trevasse::platform
