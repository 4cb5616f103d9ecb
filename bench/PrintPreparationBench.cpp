// How long the window's thread is held while a long document someone sent is
// made ready for the printer, for each kind that takes long:
//   - a fax of 100 fine pages (1728 x 2200 at 204 x 196 dpi, Group 4),
//     turned into a PDF;
//   - a PDF of 20,000 pages, opened and counted (and refused at 100);
//   - a text of 60 MiB, laid out within 100 pages.
// Each is done once in this thread, as a tick once did it (the stall the
// window had), and once through the preparation, this thread asking once a
// frame (16 ms) until it is ready, as the scans do: the longest single call
// is the window's longest stall now. Each ask hands over the same file, as
// the station does while a document is prepared, so a call knows it again
// without reading it. No print scheduler is needed.
//
// Usage: print_preparation_bench [FOLDER]   (files are written there; default /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/FileCalls.h"
#include "base/UniqueFd.h"
#include "base/WholeFile.h"
#include "platform/cups/DocumentPreparation.h"
#include "platform/cups/PreparationWork.h"
#include "platform/qtprint/QtTextTypesetter.h"
#include "support/PdfDocument.h"
#include "support/cups/TiffMaker.h"

namespace {

using Clock = std::chrono::steady_clock;
using trevasse::base::UniqueFd;
using trevasse::platform::DocumentPreparation;
using trevasse::platform::Recipe;

constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr int kDocumentPages = 100;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  if (trevasse::base::writeWholeFile(path, bytes)) std::exit(1);
}

std::string longText(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (int line = 1; text.size() < bytes; ++line) {
    std::string row = "Line " + std::to_string(line) + " of a long text attachment ";
    row.resize(79, '.');
    text += row + "\n";
  }
  return text;
}

void measure(const char* what, const std::filesystem::path& path, const Recipe& recipe,
             const DocumentPreparation::Work& work) {
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (trevasse::base::readAll(in.get(), bytes)) std::exit(1);
  const Clock::time_point before = Clock::now();
  (void)work(in.get(), bytes, {});
  const double inlineStall = millisecondsSince(before);

  DocumentPreparation preparation;
  double longestCall = 0;
  int calls = 0;
  const Clock::time_point started = Clock::now();
  std::string outcome;
  for (;;) {
    const Clock::time_point call = Clock::now();
    DocumentPreparation::Answer answer = preparation.prepare(in.get(), recipe, work);
    longestCall = std::max(longestCall, millisecondsSince(call));
    ++calls;
    if (answer.finished) {
      outcome = answer.finished->outcome.ok() ? std::to_string(answer.finished->pages) + " pages"
                                              : answer.finished->outcome.reason();
      break;
    }
    std::this_thread::sleep_for(kFrame);
  }
  const double ready = millisecondsSince(started);
  std::printf("%s (%s):\n", what, outcome.c_str());
  std::printf("  before: done in the window's thread: one stall of %.1f ms\n", inlineStall);
  std::printf(
      "  after:  longest call %.1f ms over %d calls a frame apart (%.2f of a frame);"
      " ready after %.1f ms\n",
      longestCall, calls, longestCall / static_cast<double>(kFrame.count()), ready);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp";

  const std::filesystem::path tiff = folder / "trevasse-preparation-bench.tif";
  trevasse::testing::writeTiff(
      tiff, std::vector<trevasse::testing::TiffPage>(100, trevasse::testing::finePage()));
  measure("a fax of 100 fine pages", tiff, trevasse::platform::TiffToPdfRecipe{},
          trevasse::platform::tiffConversionWork(folder, {}, {}));

  const std::filesystem::path pdf = folder / "trevasse-preparation-bench.pdf";
  std::vector<std::string> pages;
  for (int page = 1; page <= 20000; ++page) pages.push_back("Page " + std::to_string(page));
  writeFile(pdf, trevasse::testing::pdfDocument(pages));
  measure("a PDF of 20,000 pages", pdf, trevasse::platform::PdfCheckRecipe{.pages = kDocumentPages},
          trevasse::platform::pdfCheckWork(kDocumentPages));

  const std::filesystem::path text = folder / "trevasse-preparation-bench.txt";
  writeFile(text, longText(std::size_t{60} * 1024 * 1024));
  trevasse::platform::QtTextTypesetter typesetter(folder);
  measure("a text of 60 MiB", text,
          trevasse::platform::TextLayoutRecipe{.pages = kDocumentPages, .title = "long.txt"},
          trevasse::platform::textLayoutWork(typesetter, folder, kDocumentPages, "long.txt"));

  std::printf("(target: no call longer than a frame, %lld ms)\n",
              static_cast<long long>(kFrame.count()));
  for (const auto& made : {tiff, pdf, text}) std::filesystem::remove(made);
  return 0;
}
