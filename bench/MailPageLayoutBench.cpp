// How the cost of laying out a mail body grows with its length: one paragraph
// (a single line without a line break, as an HTML mail's text often is) drawn
// by the real line printer into a PDF, at 16 KB and at 512 KB. The cost per KB
// should be about the same at both sizes: at most 1.5 times apart, and the
// 512 KB line done in half a second.
//
// Usage: mail_page_layout_bench [small-KB large-KB]   (default: 16 512)

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FilePrinter.h"
#include "platform/qtprint/QtLinePrinter.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes every page and throws it away: the benchmark measures the drawing, not
// the print system.
class DiscardingPrinter final : public trevasse::platform::FilePrinter {
 public:
  trevasse::platform::PrintResult printFile(const std::filesystem::path&,
                                            const std::string&) override {
    return {.jobId = ++jobs};
  }
  int jobs = 0;
};

// Words of assorted lengths separated by single blanks, with no line break.
std::string paragraph(std::size_t bytes) {
  static const char* const words[] = {"the",     "quarterly", "figures", "are",  "attached",
                                      "please",  "find",      "invoice", "März", "Rechnung",
                                      "regards", "offer",     "of",      "a",    "station"};
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (!text.empty()) text += ' ';
    text += words[(i * 7 + i / 3) % std::size(words)];
  }
  text.resize(bytes);
  return text;
}

// Letters without a single blank: every row is broken between two characters.
std::string unbroken(std::size_t bytes) {
  std::string text(bytes, 'a');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Seconds to print `body` as one item and end the document.
double seconds(trevasse::platform::QtLinePrinter& printer, const std::string& body) {
  const Clock::time_point start = Clock::now();
  printer.setFontSize(12);
  printer.printLine(body);
  const trevasse::platform::PrintResult result = printer.endDoc();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.accepted()) {
    std::fprintf(stderr, "the page was not made: %s\n", result.outcome.reason().c_str());
    std::exit(1);
  }
  return elapsed;
}

// The best of three runs, so that a stray pause elsewhere does not count.
double best(trevasse::platform::QtLinePrinter& printer, const std::string& body) {
  double fastest = seconds(printer, body);
  for (int run = 1; run < 3; ++run) fastest = std::min(fastest, seconds(printer, body));
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);

  std::size_t smallKb = 16;
  std::size_t largeKb = 512;
  if (argc == 3) {
    smallKb = std::strtoul(argv[1], nullptr, 10);
    largeKb = std::strtoul(argv[2], nullptr, 10);
  }

  trevasse::testing::TempDir scratch;
  DiscardingPrinter files;
  trevasse::platform::QtLinePrinter printer(files, "Trevasse mail", scratch.path());
  (void)seconds(printer, paragraph(1024));  // fonts found and loaded once, outside the measure

  const double small = best(printer, paragraph(smallKb * 1024));
  const double large = best(printer, paragraph(largeKb * 1024));
  const double perSmall = small * 1000 / static_cast<double>(smallKb);
  const double perLarge = large * 1000 / static_cast<double>(largeKb);
  std::printf("one paragraph of words, %4zu KB: %8.3f s  %7.3f ms per KB\n", smallKb, small,
              perSmall);
  std::printf("one paragraph of words, %4zu KB: %8.3f s  %7.3f ms per KB\n", largeKb, large,
              perLarge);
  std::printf("cost per KB at %zu KB / at %zu KB: %.2f (target: at most 1.50)\n", largeKb,
              smallKb, perLarge / perSmall);
  const double letters = best(printer, unbroken(largeKb * 1024));
  std::printf("one line without a blank, %4zu KB: %8.3f s (target: at most 0.5 s for 512 KB)\n",
              largeKb, letters);
  return 0;
}
