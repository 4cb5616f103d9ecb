#include "platform/qtprint/QtLinePrinter.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPointF>
#include <QRect>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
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

// One row on the page: the pieces of text placed on it and the tallest
// metrics among their fonts.
struct Row {
  struct Placed {
    QFont font;
    QString text;
    double x;
  };
  std::vector<Placed> placed;
  double ascent = 0;
  double descent = 0;
  double leading = 0;
};

// Cuts one logical line into rows no wider than `width`.
class RowBuilder {
 public:
  explicit RowBuilder(double width) : width_(width), rows_(1) {}

  void moveTo(double x) {
    x_ = std::max(x_, x);
    if (x_ > width_) newRow();
  }
  [[nodiscard]] double x() const { return x_; }

  void addText(const QFont& font, const QFontMetricsF& metrics, QString rest) {
    while (!rest.isEmpty()) {
      const double room = width_ - x_;
      if (metrics.horizontalAdvance(rest) <= room) {
        place(font, metrics, rest);
        return;
      }
      const qsizetype fit = fittingPrefix(metrics, rest, room);
      // lastIndexOf starts at `fit` itself: a blank right after the fitting
      // prefix is as good a break as one inside it.
      const qsizetype blank = rest.lastIndexOf(u' ', fit);
      if (blank > 0 || (blank == 0 && x_ > 0)) {
        place(font, metrics, rest.left(blank));
        rest = rest.mid(blank);
        qsizetype skip = 0;
        while (skip < rest.size() && rest[skip] == u' ') ++skip;
        rest = rest.mid(skip);
      } else if (x_ > 0) {
        // The word does not fit behind what is already on the row; a fresh
        // row may have room for it whole.
      } else {
        // A word wider than the whole row breaks between two characters.
        const qsizetype cut = std::max(fit, firstGraphemeLength(rest));
        place(font, metrics, rest.left(cut));
        rest = rest.mid(cut);
      }
      if (!rest.isEmpty()) newRow();
    }
  }

  std::vector<Row> take() { return std::move(rows_); }

 private:
  void newRow() {
    rows_.emplace_back();
    x_ = 0;
  }

  void place(const QFont& font, const QFontMetricsF& metrics, const QString& text) {
    Row& row = rows_.back();
    if (!text.isEmpty()) row.placed.push_back({font, text, x_});
    row.ascent = std::max(row.ascent, metrics.ascent());
    row.descent = std::max(row.descent, metrics.descent());
    row.leading = std::max(row.leading, metrics.leading());
    x_ += metrics.horizontalAdvance(text);
  }

  // The length, in UTF-16 units and on a grapheme boundary, of the longest
  // start of `text` that is no wider than `room`.
  static qsizetype fittingPrefix(const QFontMetricsF& metrics, const QString& text, double room) {
    std::vector<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary())
      bounds.push_back(at);
    qsizetype low = 0;
    auto high = static_cast<qsizetype>(bounds.size());
    while (low < high) {  // the first bound whose prefix is too wide
      const qsizetype mid = (low + high) / 2;
      if (metrics.horizontalAdvance(text.left(bounds[static_cast<size_t>(mid)])) <= room) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low == 0 ? 0 : bounds[static_cast<size_t>(low - 1)];
  }

  static qsizetype firstGraphemeLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype at = finder.toNextBoundary();
    return at > 0 ? at : text.size();
  }

  double width_;
  double x_ = 0;
  std::vector<Row> rows_;
};

}  // namespace

void QtLinePrinter::finishLine() {
  Document& doc = document();
  std::vector<Piece> pieces = std::exchange(line_, {});
  if (!doc.failure.isEmpty()) return;

  RowBuilder builder(doc.width);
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

  const QFontMetricsF empty(currentFont(), doc.writer.get());
  for (const Row& row : builder.take()) {
    // A row without text is an empty line in the font current at its end.
    const bool blank = row.placed.empty() && row.ascent == 0;
    const double ascent = blank ? empty.ascent() : row.ascent;
    const double lineHeight =
        ascent + (blank ? empty.descent() + empty.leading() : row.descent + row.leading);
    if (doc.y > 0 && doc.y + lineHeight > doc.height) {
      doc.writer->newPage();
      doc.y = 0;
    }
    for (const Row::Placed& placed : row.placed) {
      doc.painter.setFont(placed.font);
      doc.painter.drawText(QPointF(placed.x, doc.y + ascent), placed.text);
    }
    doc.y += lineHeight;
  }
}

}  // namespace trevasse::platform
