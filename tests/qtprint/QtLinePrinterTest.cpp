#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QFontInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qtprint/QtLinePrinter.h"
#include "support/FakeLinePrinter.h"
#include "support/TempDir.h"
#include "support/cups/PageInk.h"

namespace trevasse::platform {
namespace {

using testing::TempDir;

constexpr double kMargin = 57.0;        // points, on every side
constexpr double kPageWidth = 595.276;  // A4 in points
constexpr double kPageHeight = 841.89;
// The advance of "0" in Arial and in Liberation Sans: 1139 of 2048 units.
constexpr double kZeroPerPoint = 1139.0 / 2048.0;
// Fonts are drawn at whole device pixels, so a cell may be a little wider than
// the font's own metrics say; far less than the difference to any other width
// a column could have been given (the average character is 0.58 em wide).
constexpr double kCellTolerance = 0.5;

// Keeps a copy of every PDF it is handed, and answers with `answer`.
class FakeFilePrinter final : public FilePrinter {
 public:
  struct Job {
    std::filesystem::path copy;
    std::string title;
    bool privateFile = false;  // the handed file could be read by its owner only
  };

  explicit FakeFilePrinter(std::filesystem::path folder) : folder_(std::move(folder)) {}

  PrintResult printFile(const std::filesystem::path& file, const std::string& title) override {
    Job job{folder_ / ("job-" + std::to_string(jobs.size() + 1) + ".pdf"), title};
    struct stat info {};
    job.privateFile = ::stat(file.c_str(), &info) == 0 && (info.st_mode & 0077) == 0;
    std::filesystem::copy_file(file, job.copy);
    jobs.push_back(job);
    PrintResult result = answer;
    if (result.accepted()) result.jobId = static_cast<int>(jobs.size());
    return result;
  }

  std::vector<Job> jobs;
  PrintResult answer;

 private:
  std::filesystem::path folder_;
};

std::string run(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForFinished(60000)) << program.toStdString();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0)
      << program.toStdString() << ": " << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput().toStdString();
}

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

std::vector<std::string> layoutLines(const std::filesystem::path& pdf) {
  std::vector<std::string> lines;
  std::istringstream text(run("pdftotext", {"-layout", "-enc", "UTF-8", qpath(pdf), "-"}));
  for (std::string line; std::getline(text, line);) {
    line.erase(0, line.find_first_not_of(" \f"));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// One line's words joined by single blanks: pdftotext pads the gaps it sees.
std::string squeezed(const std::string& line) {
  return std::regex_replace(line, std::regex(" +"), " ");
}

int pageCount(const std::filesystem::path& pdf) {
  std::smatch match;
  const std::string info = run("pdfinfo", {qpath(pdf)});
  return std::regex_search(info, match, std::regex("Pages: +([0-9]+)")) ? std::stoi(match[1]) : 0;
}

// A word as pdftotext places it, in points from the top left of its page.
struct Word {
  int page;
  double xMin, yMin, xMax, yMax;
  std::string text;
};

std::vector<Word> words(const std::filesystem::path& pdf) {
  std::vector<Word> found;
  const std::string html = run("pdftotext", {"-bbox", "-enc", "UTF-8", qpath(pdf), "-"});
  const std::regex item(
      R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  int page = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), item); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    if (!m[1].matched) {
      ++page;
      continue;
    }
    std::string text = m[5];
    text = std::regex_replace(text, std::regex("&amp;"), "&");
    found.push_back(
        Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), text});
  }
  return found;
}

Word wordNamed(const std::vector<Word>& all, const std::string& text) {
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Word& w) { return w.text == text; });
  if (it == all.end()) throw std::runtime_error("no word " + text);
  return *it;
}

class QtLinePrinterTest : public ::testing::Test {
 protected:
  TempDir work;
  std::filesystem::path scratch = work / "scratch";  // where the printer keeps its PDF
  FakeFilePrinter files{work.path()};
  QtLinePrinter printer{files, "Trevasse mail", scratch};

  QtLinePrinterTest() { std::filesystem::create_directory(scratch); }

  bool scratchIsEmpty() const { return std::filesystem::is_empty(scratch); }

  // Ends the document, which must become exactly one more job, and gives its copy.
  std::filesystem::path endAccepted() {
    const size_t before = files.jobs.size();
    const PrintResult result = printer.endDoc();
    EXPECT_TRUE(result.accepted()) << result.outcome.reason();
    EXPECT_EQ(files.jobs.size(), before + 1);
    if (files.jobs.size() != before + 1) throw std::runtime_error("no job");
    return files.jobs.back().copy;
  }

  void bold(bool on) {
    printer.setFontBold(on);
    printer.setFontUnderline(on);
  }

  // The page of one mail, laid out the way the mail printout does it.
  void printMailPage(const std::string& body, const std::vector<std::string>& attachments) {
    printer.endLine();
    printer.setFontName("Arial");
    printer.setFontSize(16);
    printer.setFontUnderline(true);
    printer.setFontBold(true);
    printer.printLine("Trevasse (v2.0.0)");
    printer.setFontSize(12);
    printer.endLine();
    const std::pair<const char*, const char*> fields[] = {{"From :", "Ann Example"},
                                                          {"Sent :", "03/05/2024 14:07:09"},
                                                          {"Subject :", "Quarterly figures"}};
    for (const auto& [label, value] : fields) {
      printer.print(label);
      bold(false);
      printer.moveToColumn(13);
      printer.printLine(value);
      bold(true);
    }
    printer.endLine();
    printer.printLine("Text :");
    printer.endLine();
    bold(false);
    printer.printLine(body);
    printer.endLine();
    bold(true);
    printer.printLine("Attachment(s) :");
    printer.endLine();
    bold(false);
    for (size_t i = 0; i < attachments.size(); ++i) {
      printer.print(std::to_string(i + 1));
      printer.printLine("°) " + attachments[i]);
    }
  }
};

TEST_F(QtLinePrinterTest, MailPageReadsBackLineByLineWithValuesInColumn13) {
  printMailPage("Dear all,\nplease find the figures attached.", {"x", "offer.doc"});
  const std::filesystem::path pdf = endAccepted();
  EXPECT_EQ(files.jobs.back().title, "Trevasse mail");
  EXPECT_TRUE(files.jobs.back().privateFile);
  EXPECT_TRUE(scratchIsEmpty()) << "the page file outlived its job";

  std::vector<std::string> lines = layoutLines(pdf);
  std::transform(lines.begin(), lines.end(), lines.begin(), squeezed);
  const std::vector<std::string> expected = {"Trevasse (v2.0.0)",
                                             "From : Ann Example",
                                             "Sent : 03/05/2024 14:07:09",
                                             "Subject : Quarterly figures",
                                             "Text :",
                                             "Dear all,",
                                             "please find the figures attached.",
                                             "Attachment(s) :",
                                             "1°) x",
                                             "2°) offer.doc"};
  EXPECT_EQ(lines, expected);

  // Each value starts twelve cells of Arial 12 from the margin, whatever the
  // length of its label.
  const std::vector<Word> all = words(pdf);
  for (const char* value : {"Ann", "03/05/2024", "Quarterly"}) {
    EXPECT_NEAR(wordNamed(all, value).xMin, kMargin + 12 * 12 * kZeroPerPoint, kCellTolerance)
        << value;
    EXPECT_NEAR(wordNamed(all, value).xMin, wordNamed(all, "Ann").xMin, 0.05) << value;
  }
  EXPECT_NEAR(wordNamed(all, "From").xMin, kMargin, 0.3);

  // The first line is an empty one in the starting font, Arial 10: the header
  // sits one such line below the top margin.
  const double header = wordNamed(all, "Trevasse").yMin - kMargin;
  EXPECT_GT(header, 10.0);
  EXPECT_LT(header, 13.0);

  // "Arial" is drawn in Arial or its metric twin, embedded, and nothing falls
  // back to another family.
  const QString family = QFontInfo(QFont(QStringLiteral("Arial"))).family();
  EXPECT_TRUE(family == "Arial" || family == "Liberation Sans") << family.toStdString();
  std::istringstream fonts(run("pdffonts", {qpath(pdf)}));
  std::string line;
  std::getline(fonts, line);
  std::getline(fonts, line);  // the two heading lines
  int embedded = 0;
  while (std::getline(fonts, line)) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\S*(LiberationSans|Arial)\S* )"))) << line;
    if (std::regex_search(line, std::regex(" yes +(yes|no) +(yes|no) "))) ++embedded;
  }
  EXPECT_GE(embedded, 2) << "bold and regular faces";
}

TEST_F(QtLinePrinterTest, PiecesInDifferentFontsShareOneBaseline) {
  printer.print("alpha ");
  printer.setFontSize(24);
  printer.setFontBold(true);
  printer.print("BETA ");
  printer.setFontSize(8);
  printer.setFontUnderline(true);
  printer.printLine("gamma");
  printer.setFontSize(10);
  printer.printLine("next");
  const std::filesystem::path pdf = endAccepted();

  std::vector<std::string> lines = layoutLines(pdf);
  std::transform(lines.begin(), lines.end(), lines.begin(), squeezed);
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha BETA gamma", "next"}));

  // Words on one baseline overlap in height; the next line starts below the
  // tallest of them.
  const std::vector<Word> all = words(pdf);
  const Word alpha = wordNamed(all, "alpha");
  const Word beta = wordNamed(all, "BETA");
  const Word gamma = wordNamed(all, "gamma");
  EXPECT_LT(std::max({alpha.yMin, beta.yMin, gamma.yMin}),
            std::min({alpha.yMax, beta.yMax, gamma.yMax}));
  EXPECT_GT(alpha.yMin - beta.yMin, 10.0) << "the small text stands on the big text's baseline";
  EXPECT_GE(wordNamed(all, "next").yMin, beta.yMax - 0.5);
  EXPECT_NEAR(alpha.yMin - kMargin, 24.0 * 0.905 - 10.0 * 0.905, 1.0)
      << "the line is as tall as its 24 pt piece";
}

TEST_F(QtLinePrinterTest, ColumnsAreCellsOfTheCurrentFontAndNeverGoBack) {
  printer.print("ab");
  printer.moveToColumn(13);
  printer.printLine("X1");
  printer.printLine("ab\tX2");  // a tab goes to the next multiple of eight cells
  printer.print("abcdefghijklmnopqrstuvwxyz");
  printer.moveToColumn(5);
  printer.printLine("X3");
  printer.setFontSize(20);
  printer.moveToColumn(3);
  printer.printLine("X4");
  printer.moveToColumn(0);  // columns start at 1
  printer.printLine("X5");
  const std::vector<Word> all = words(endAccepted());

  const double cell10 = 10 * kZeroPerPoint;
  EXPECT_NEAR(wordNamed(all, "X1").xMin, kMargin + 12 * cell10, kCellTolerance);
  EXPECT_NEAR(wordNamed(all, "X2").xMin, kMargin + 8 * cell10, kCellTolerance);
  EXPECT_NEAR(wordNamed(all, "abcdefghijklmnopqrstuvwxyzX3").xMin, kMargin, 0.3)
      << "a column behind the position leaves the text where it is";
  EXPECT_NEAR(wordNamed(all, "X4").xMin, kMargin + 2 * 20 * kZeroPerPoint, kCellTolerance);
  EXPECT_NEAR(wordNamed(all, "X5").xMin, kMargin, 0.3);
}

TEST_F(QtLinePrinterTest, LongBodyGoesOnOntoFurtherPagesInFull) {
  // One item, as a mail body is printed, with every kind of line break.
  const char* breaks[] = {"\n", "\r\n", "\r"};
  std::string body;
  for (int i = 1; i <= 160; ++i) {
    if (i > 1) body += breaks[i % 3];
    body += "Line " + std::to_string(i);
  }
  printer.setFontSize(12);
  printer.printLine(body);
  const std::filesystem::path pdf = endAccepted();

  EXPECT_GT(pageCount(pdf), 1);
  std::vector<std::string> expected;
  for (int i = 1; i <= 160; ++i) expected.push_back("Line " + std::to_string(i));
  EXPECT_EQ(layoutLines(pdf), expected);
  // Every break is one line end: the lines stand one line height apart, with
  // no empty line between them, and each page keeps within its margins.
  std::vector<Word> starts;
  for (const Word& word : words(pdf)) {
    EXPECT_GE(word.yMin, kMargin - 0.5) << word.text;
    EXPECT_LE(word.yMax, kPageHeight - kMargin + 0.5) << word.text << " on page " << word.page;
    if (word.text == "Line") starts.push_back(word);
  }
  ASSERT_EQ(starts.size(), 160U);
  const double step = starts[1].yMin - starts[0].yMin;
  for (size_t i = 1; i < starts.size(); ++i) {
    if (starts[i].page == starts[i - 1].page) {
      EXPECT_NEAR(starts[i].yMin - starts[i - 1].yMin, step, 0.05) << "line " << i + 1;
    } else {
      EXPECT_NEAR(starts[i].yMin, starts[0].yMin, 0.05) << "line " << i + 1 << " opens its page";
    }
  }
}

struct WideLine {
  const char* name;
  std::string text;
  bool wholeWords;  // every word is short enough to stay whole
};

void PrintTo(const WideLine& line, std::ostream* out) { *out << line.name; }

class WideLineTest : public QtLinePrinterTest, public ::testing::WithParamInterface<WideLine> {};

TEST_P(WideLineTest, WrapsWithinThePageAndLosesNothing) {
  printer.setFontSize(12);
  printer.print("Subject :");
  printer.moveToColumn(13);
  printer.printLine(GetParam().text);
  const std::vector<Word> all = words(endAccepted());

  std::string text;
  double top = -1;
  int rows = 0;
  std::vector<double> rowEnds;  // where each row's last word ends
  int page = 0;
  for (const Word& word : all) {
    EXPECT_GE(word.xMin, kMargin - 0.3) << word.text;
    EXPECT_LE(word.xMax, kPageWidth - kMargin + 0.3) << word.text;
    if (word.page != page) top = -1;
    page = word.page;
    if (word.yMin > top + 1) {
      ++rows;
      rowEnds.push_back(0);
    }
    rowEnds.back() = std::max(rowEnds.back(), word.xMax);
    top = std::max(top, word.yMin);
    if (word.text == "Subject" || word.text == ":") continue;
    if (!text.empty()) text += ' ';
    text += word.text;
  }
  EXPECT_GT(rows, 2);
  if (GetParam().wholeWords) {
    EXPECT_EQ(text, GetParam().text);
    // Each row but the last is as full as whole words make it: no row ends
    // early where the printer laid the paragraph out in pieces.
    for (std::size_t row = 0; row + 1 < rowEnds.size(); ++row) {
      EXPECT_GT(rowEnds[row], kPageWidth - kMargin - 40) << "row " << row + 1;
    }
  } else {
    // A word cut between two characters reads back as two words.
    auto withoutBlanks = [](std::string s) { return std::erase(s, ' '), s; };
    EXPECT_EQ(withoutBlanks(text), withoutBlanks(GetParam().text));
  }
}

std::string numberedWords(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? " w" : "w") + std::to_string(1000 + i);
  return text;
}

std::string unbroken(int length) {
  std::string text;
  for (int i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

INSTANTIATE_TEST_SUITE_P(Cases, WideLineTest,
                         ::testing::Values(WideLine{"Words", numberedWords(300), true},
                                           WideLine{"ManyPieces", numberedWords(3000), true},
                                           WideLine{"NoBlanks", unbroken(700), false},
                                           WideLine{"OneLongWordAmongShortOnes",
                                                    "short " + unbroken(300) + " tail", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A caller that keeps a document within a number of pages learns how many
// rows are left, and a line printed within that many rows ends the last
// page exactly, with the number of rows that did not fit.
TEST_F(QtLinePrinterTest, ALineWithinTheRowsLeftFillsThePagesAndCountsTheRest) {
  printer.setFontSize(12);
  printer.printLine("Heading");
  const std::size_t onePage = printer.rowsLeft(1);
  const std::size_t twoPages = printer.rowsLeft(2);
  EXPECT_GT(onePage, 40U);
  EXPECT_LT(onePage, 60U);
  EXPECT_EQ(twoPages, 2 * onePage + 1) << "the heading's row is free on the second page";
  EXPECT_EQ(printer.rowsLeft(0), std::numeric_limits<std::size_t>::max()) << "no limit";

  std::string body;
  for (int i = 1; i <= 500; ++i)
    body += (i > 1 ? "\n" : "") + std::string("Line ") + std::to_string(i);
  const std::size_t left = printer.printLineWithin(body, twoPages);
  EXPECT_EQ(left, 500 - twoPages);
  EXPECT_EQ(printer.rowsLeft(2), 0U);
  EXPECT_EQ(printer.rowsLeft(3), onePage + 1);
  const std::filesystem::path pdf = endAccepted();

  EXPECT_EQ(pageCount(pdf), 2);
  const std::vector<std::string> lines = layoutLines(pdf);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Line " + std::to_string(twoPages)) << "the second page is full";

  // A wrapped line counts its rows, and rows of a long line are cut too.
  printer.print("Subject :");
  printer.moveToColumn(13);
  EXPECT_GT(printer.printLineWithin(numberedWords(300), 3), 5U);
  printer.printLine("after");
  const std::vector<std::string> cut = layoutLines(endAccepted());
  ASSERT_EQ(cut.size(), 4U);
  EXPECT_EQ(squeezed(cut[0]).rfind("Subject : w1001 w1002", 0), 0U) << cut[0];
  EXPECT_EQ(cut[3], "after");
}

// A paragraph of 128 KB, with blanks and without, is broken into rows over
// many pages. (Breaking a line once measured the rest of it again for every
// row and took over a minute for this; what layout costs is for the
// benchmarks in bench/ to measure, not for a test to time.)
TEST_F(QtLinePrinterTest, AVeryLongParagraphIsBrokenIntoRowsOverManyPages) {
  const std::string blanks = numberedWords(128 * 1024 / 6);
  const std::string letters = unbroken(128 * 1024);
  for (const std::string* text : {&blanks, &letters}) {
    printer.printLine(*text);
    EXPECT_GT(pageCount(endAccepted()), 20);
  }
  // Nothing is lost where the unbroken text is cut into rows.
  const std::vector<Word> all = words(files.jobs.back().copy);
  std::string text;
  for (const Word& word : all) text += word.text;
  EXPECT_EQ(text, letters);
}

// Colour emoji fonts hold bitmaps, which a PDF cannot carry as a font; such
// glyphs go onto the page as pictures, everything else stays text. The emoji
// is one that only Noto Color Emoji has: for a common one such as a thumbs-up,
// Qt takes the plain glyph of another font where there is one (Noto Sans
// Symbols2 has that), and it prints as text.
TEST_F(QtLinePrinterTest, AColourEmojiIsDrawnAsAPictureAndTheTextAroundItStaysText) {
  printer.setFontSize(12);
  printer.printLine("Thanks \U0001F389 see you");
  const std::filesystem::path pdf = endAccepted();

  std::vector<std::string> lines = layoutLines(pdf);
  std::transform(lines.begin(), lines.end(), lines.begin(), squeezed);
  EXPECT_EQ(lines, std::vector<std::string>{"Thanks see you"});
  std::istringstream images(run("pdfimages", {"-list", qpath(pdf)}));
  std::string line;
  int pictures = 0;
  while (std::getline(images, line)) {
    if (std::regex_search(line, std::regex(R"(^\s+1\s+\d+\s+image\s)"))) ++pictures;
  }
  EXPECT_EQ(pictures, 1) << run("pdfimages", {"-list", qpath(pdf)});
  EXPECT_EQ(run("pdffonts", {qpath(pdf)}).find("Emoji"), std::string::npos);
}

// Letters of scripts that only the Noto fonts cover, one line each. Syriac,
// Sinhala and Khmer print as those letters. Thaana does not: Qt 6.4 takes a
// font for a script that needs shaping only where the font's GSUB table names
// that script, and Noto Sans Thaana has no GSUB table, so Qt finds no font for
// the letter and hands over a run in a stand-in font that names no family.
// That letter prints as a box, and the rest of its line as usual.
TEST_F(QtLinePrinterTest, LettersOfScriptsThatOnlyNotoCoversPrint) {
  struct Case {
    std::string script;
    std::string letter;
    bool asText;  // or as a box, which is no text
  };
  const std::vector<Case> cases = {{"Syriac", "\u0710", true},
                                   {"Sinhala", "\u0D85", true},
                                   {"Khmer", "\u1780", true},
                                   {"Thaana", "\u0793", false}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    printer.printLine(c.script + " " + c.letter + " ok");
    expected.push_back(c.script);
    if (c.asText) expected.push_back(c.letter);
    expected.push_back("ok");
  }
  std::vector<std::string> printed;
  for (const Word& word : words(endAccepted())) printed.push_back(word.text);
  EXPECT_EQ(printed, expected);
}

// Where no installed font has a letter, Qt hands over a run of glyphs in a
// stand-in font that names no family. Its letters print as boxes, and the
// rest of the line as it would without them. The page is printed by a
// program of its own (qtprint_page) under a fontconfig without fonts for
// those scripts: a fault in drawing ends that program, not this one.
class LetterWithoutAFontTest : public ::testing::Test {
 protected:
  static constexpr double kPixelsPerPoint = 4;  // pages are looked at in 288 dpi

  TempDir work;
  QProcessEnvironment fonts = [] {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("FONTCONFIG_FILE", TREVASSE_FONTS_WITHOUT_RARE_SCRIPTS);
    return environment;
  }();

  // The families of the fonts that have `character`, under `fonts`.
  std::string familiesWith(const std::string& character) {
    return run("fc-list", {QString::fromStdString(":charset=" + character), "family"}, fonts);
  }

  // Prints `lines` with qtprint_page under `fonts` into `pdf`.
  void printPage(const QStringList& lines, const std::filesystem::path& pdf) {
    QProcess program;
    program.setProcessEnvironment(fonts);
    program.start(TREVASSE_PAGE_PROGRAM, QStringList{qpath(pdf)} + lines);
    ASSERT_TRUE(program.waitForFinished(60000));
    ASSERT_EQ(program.exitStatus(), QProcess::NormalExit)
        << "qtprint_page was ended by signal " << program.exitCode();
    ASSERT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
  }

  // The box around the ink within `area` of the first page, in points of the page.
  testing::Area inkWithin(const std::filesystem::path& pdf, const testing::Area& area) {
    const auto pixels = [](double points) {
      return QString::number(static_cast<int>(std::lround(points * kPixelsPerPoint)));
    };
    const testing::Area ink = testing::inkArea(
        run("pdftoppm",
            {"-gray", "-r", pixels(72), "-f", "1", "-l", "1", "-x", pixels(area.left), "-y",
             pixels(area.top), "-W", pixels(area.width), "-H", pixels(area.height), qpath(pdf)}));
    if (ink.width == 0) return {};
    return {area.left + ink.left / kPixelsPerPoint, area.top + ink.top / kPixelsPerPoint,
            ink.width / kPixelsPerPoint, ink.height / kPixelsPerPoint};
  }
};

TEST_F(LetterWithoutAFontTest, PrintsAsABoxAndTheTextAroundItAsText) {
  // The fonts are what the test says they are: none has these letters.
  for (const char* letter : {"793", "710", "D85", "1780"}) {
    EXPECT_EQ(familiesWith(letter), "") << "U+" << letter;
  }
  ASSERT_NE(familiesWith("41").find("Liberation Sans"), std::string::npos);
  ASSERT_NE(familiesWith("1F389").find("Noto Color Emoji"), std::string::npos);

  // The last line underlined, with a colour emoji beside the letter.
  const std::filesystem::path pdf = work / "page.pdf";
  ASSERT_NO_FATAL_FAILURE(
      printPage({"before \u0793 after", "Syriac \u0710 Sinhala \u0D85 Khmer \u1780 end", "-u",
                 "under \U0001F389 \u0793 \u0793 end"},
                pdf));

  std::vector<std::string> lines = layoutLines(pdf);
  std::transform(lines.begin(), lines.end(), lines.begin(), squeezed);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"before after", "Syriac Sinhala Khmer end", "under end"}));
  std::istringstream images(run("pdfimages", {"-list", qpath(pdf)}));
  int pictures = 0;
  for (std::string line; std::getline(images, line);) {
    if (std::regex_search(line, std::regex(R"(^\s+1\s+\d+\s+image\s)"))) ++pictures;
  }
  EXPECT_EQ(pictures, 1) << "the emoji";

  // The letter is a box outline about the size of a letter of the 10 pt
  // text, where Qt's own stand-in draws a solid block of a whole em.
  const std::vector<Word> all = words(pdf);
  const Word before = wordNamed(all, "before");
  const Word after = wordNamed(all, "after");
  const testing::Area box = inkWithin(
      pdf,
      {before.xMax + 0.5, before.yMin, after.xMin - before.xMax - 1, before.yMax - before.yMin});
  EXPECT_GT(box.width, 3.0);
  EXPECT_LT(box.width, 8.0);
  EXPECT_GT(box.height, 5.0);
  EXPECT_LT(box.height, 8.5);
  const testing::Area inside =
      inkWithin(pdf, {box.left + 1.5, box.top + 1.5, box.width - 3, box.height - 3});
  EXPECT_EQ(inside.width, 0.0) << "the box is filled";

  // The underline runs from the first word to the last, under the emoji and
  // the boxes as well. Below the baseline, only the underline has ink.
  const Word under = wordNamed(all, "under");
  const auto end = std::find_if(all.begin(), all.end(), [&](const Word& word) {
    return word.text == "end" && std::abs(word.yMin - under.yMin) < 1;
  });
  ASSERT_NE(end, all.end());
  const double belowBaseline = under.yMax - 0.16 * (under.yMax - under.yMin);
  const testing::Area underline = inkWithin(
      pdf,
      {kMargin - 5, belowBaseline, kPageWidth - 2 * kMargin + 10, under.yMax + 1 - belowBaseline});
  EXPECT_NEAR(underline.left, under.xMin, 1.5);
  EXPECT_NEAR(underline.left + underline.width, end->xMax, 1.5);
  EXPECT_LT(underline.height, 1.5);
}

TEST_F(QtLinePrinterTest, RefusedJobIsReportedAndItsFileRemoved) {
  files.answer = {base::Outcome::permanent("print: Trevasse mail: queue PDF cannot print PDF")};
  printer.printLine("hello");
  const PrintResult result = printer.endDoc();
  EXPECT_EQ(result.outcome,
            base::Outcome::permanent("print: Trevasse mail: queue PDF cannot print PDF"));
  ASSERT_EQ(files.jobs.size(), 1U);
  EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(QtLinePrinterTest, NoOutputMeansNoJob) {
  printer.setFontName("Arial");
  printer.setFontSize(16);
  printer.setFontBold(true);
  EXPECT_TRUE(scratchIsEmpty()) << "font settings alone open no document";
  EXPECT_TRUE(printer.endDoc().accepted());
  EXPECT_TRUE(files.jobs.empty());
}

TEST_F(QtLinePrinterTest, PrinterNeverEndedSendsNothingAndLeavesNoFile) {
  {
    QtLinePrinter abandoned{files, "Trevasse mail", scratch};
    abandoned.printLine("never sent");
  }
  EXPECT_TRUE(files.jobs.empty());
  EXPECT_TRUE(scratchIsEmpty());
}

TEST_F(QtLinePrinterTest, EachDocumentIsItsOwnJobAndStartsInTheStartingFont) {
  printer.setFontSize(30);
  printer.setFontBold(true);
  printer.printLine("first");
  const std::filesystem::path first = endAccepted();
  printer.printLine("second");
  const std::filesystem::path second = endAccepted();

  EXPECT_EQ(layoutLines(first), std::vector<std::string>{"first"});
  EXPECT_EQ(layoutLines(second), std::vector<std::string>{"second"});
  // 10 pt text is about 11 pt high from the top of its accents to the bottom
  // of its descenders; the 30 pt of the first document would be three times that.
  const Word word = wordNamed(words(second), "second");
  EXPECT_NEAR(word.yMax - word.yMin, 11.0, 1.5);
  EXPECT_EQ(run("pdffonts", {qpath(second)}).find("Bold"), std::string::npos);
}

TEST_F(QtLinePrinterTest, PageFileThatCannotBeMadeIsATransientFailure) {
  QtLinePrinter nowhere{files, "Trevasse mail", work / "missing"};
  nowhere.printLine("hello");
  const PrintResult result = nowhere.endDoc();
  EXPECT_EQ(result.outcome.kind(), base::Outcome::Kind::Transient);
  EXPECT_EQ(
      result.outcome.reason().rfind("print: Trevasse mail: cannot create the page file in ", 0), 0U)
      << result.outcome.reason();
  EXPECT_TRUE(files.jobs.empty());
}

// The fake stands in for this printer in the mail printout's tests, so its
// record must name every operation unambiguously, one line each.
TEST(FakeLinePrinterTest, RecordsEachOperationOnOneReadableLine) {
  testing::FakeLinePrinter fake;
  fake.setFontName("Arial");
  fake.setFontSize(16);
  fake.setFontSize(10.5);
  fake.setFontBold(true);
  fake.setFontUnderline(false);
  fake.print("From :");
  fake.moveToColumn(13);
  fake.printLine("Dear all,\r\n\tbye");
  fake.endLine();
  EXPECT_TRUE(fake.endDoc().accepted());
  fake.refuseJobs();
  EXPECT_TRUE(fake.endDoc().outcome.permanent());
  EXPECT_EQ(fake.operations(),
            (std::vector<std::string>{
                "font Arial", "size 16", "size 10.5", "bold on", "underline off", "print 'From :'",
                "column 13", "printLine 'Dear all,\\r\\n\\tbye'", "endLine", "endDoc", "endDoc"}));
}

}  // namespace
}  // namespace trevasse::platform
