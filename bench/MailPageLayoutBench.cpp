// How the cost of laying out a mail body grows with its length: one paragraph
// (a single line without a line break, as an HTML mail's text often is) laid
// out by the real line printer, at 16 KB and at 512 KB. The layout is
// measured as a line printed within no rows at all: every row is laid out and
// counted, none drawn. The cost per KB should be about the same at both sizes
// (at most 1.5 times apart), and a 512 KB line laid out in half a second.
// Drawing all of its pages into the PDF is shown beside it.
//
// Then the whole way of one mail through the station's own parts: a 300 KB
// HTML mail that is one line, from the Maildir walk handing it out to the
// page job accepted (parsing, HTML to text, the page within its ten sheets,
// the PDF). Target: at most a second.
//
// Usage: mail_page_layout_bench [small-KB large-KB]   (default: 16 512)

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mailstore/MailstoreSession.h"
#include "platform/FilePrinter.h"
#include "platform/qtprint/QtLinePrinter.h"
#include "printing/MailPage.h"
#include "support/HandlerRig.h"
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

enum class Work { LayOut, Draw };

// Seconds to print `body` as one item and end the document: laid out only,
// or drawn onto as many pages as it takes.
double seconds(trevasse::platform::QtLinePrinter& printer, const std::string& body,
               Work work = Work::Draw) {
  const Clock::time_point start = Clock::now();
  printer.setFontSize(12);
  if (work == Work::LayOut) {
    (void)printer.printLineWithin(body, 0);
  } else {
    printer.printLine(body);
  }
  const trevasse::platform::PrintResult result = printer.endDoc();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.accepted()) {
    std::fprintf(stderr, "the page was not made: %s\n", result.outcome.reason().c_str());
    std::exit(1);
  }
  return elapsed;
}

// The best of several runs, so that a stray pause elsewhere (another
// program's build on the same machine) does not count; a short text gets
// more runs, as a pause weighs more in its few milliseconds.
double best(trevasse::platform::QtLinePrinter& printer, const std::string& body,
            Work work = Work::Draw) {
  const int runs = body.size() < 64 * 1024 ? 25 : 5;
  double fastest = seconds(printer, body, work);
  for (int run = 1; run < runs; ++run) fastest = std::min(fastest, seconds(printer, body, work));
  return fastest;
}

class NoPicker final : public trevasse::mailstore::AddressPicker {
 public:
  std::optional<std::vector<trevasse::mailstore::AddressBookEntry>> pick(
      const std::string&, const std::vector<trevasse::mailstore::AddressBookEntry>&) override {
    return std::nullopt;
  }
};

// An HTML mail whose text is one line of `bytes`, with the markup and the
// entities such a mail has.
std::string htmlMail(std::size_t bytes) {
  std::string html = "<html><head><style>p { font-family: Arial }</style></head><body><p>";
  while (html.size() < bytes)
    html += "Sehr geehrte Damen &amp; Herren, <b>anbei</b> die Rechnung f&uuml;r M&auml;rz. ";
  html += "</p></body></html>";
  return "From: Billing <billing@example.com>\nTo: office@example.com\n"
         "Subject: Rechnung\nDate: Tue, 14 Nov 2023 22:13:20 +0000\nMIME-Version: 1.0\n"
         "Content-Type: text/html; charset=utf-8\n\n" +
         html + "\n";
}

// Seconds from the walk handing the mail out to its page accepted.
double scanToJob(std::size_t bytes) {
  trevasse::testing::TempDir dir;
  const std::filesystem::path root = dir / "Maildir";
  for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(root / sub);
  trevasse::testing::writeFile(root / "new" / "1700000000.M1P1.bench", htmlMail(bytes));
  trevasse::testing::writeFile(
      dir / "settings/profiles.ini",
      "[Profiles]\nDefault=Bench\n[Bench]\nStore=maildir:" + root.string() +
          "\nTransport=maildir:" + (dir / "Delivered").string() + "\n");
  NoPicker picker;
  trevasse::mailstore::MailstoreFactory factory(dir / "settings", picker);
  auto session = factory.createObject("Mapi.Session");
  session->logon();

  DiscardingPrinter files;
  trevasse::platform::QtLinePrinter printer(files, "Trevasse mail", dir.path());
  trevasse::testing::HandlerRig rig(printer);
  trevasse::printing::MailPage page(rig.window, printer, *rig.completion, rig.config.mailPages,
                                    *rig.pageBudget);

  const Clock::time_point start = Clock::now();
  auto messages = session->inbox()->messages();
  const std::shared_ptr<trevasse::model::MailItem> mail = messages->first();
  if (!mail) std::exit(1);
  page.print(*mail);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (files.jobs != 1) {
    std::fprintf(stderr, "the page was not printed\n");
    std::exit(1);
  }
  return elapsed;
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

  const std::string smallText = paragraph(smallKb * 1024);
  const std::string largeText = paragraph(largeKb * 1024);
  const std::string letters = unbroken(largeKb * 1024);
  const double small = best(printer, smallText, Work::LayOut);
  const double large = best(printer, largeText, Work::LayOut);
  const double perSmall = small * 1000 / static_cast<double>(smallKb);
  const double perLarge = large * 1000 / static_cast<double>(largeKb);
  std::printf("layout of one paragraph of words, %4zu KB: %7.3f s  %6.3f ms per KB\n", smallKb,
              small, perSmall);
  std::printf("layout of one paragraph of words, %4zu KB: %7.3f s  %6.3f ms per KB\n", largeKb,
              large, perLarge);
  std::printf("layout cost per KB at %zu KB / at %zu KB: %.2f (target: at most 1.50)\n", largeKb,
              smallKb, perLarge / perSmall);
  std::printf("layout of one line without a blank, %4zu KB: %7.3f s (target: at most 0.5 s)\n",
              largeKb, best(printer, letters, Work::LayOut));
  std::printf("drawn onto every page it takes: words %.3f s, without a blank %.3f s\n",
              best(printer, largeText), best(printer, letters));
  std::printf("scan to job, a 300 KB single-line HTML mail: %.3f s (target: at most 1 s)\n",
              scanToJob(300 * 1024));
  return 0;
}
