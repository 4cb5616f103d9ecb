#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cups/CupsFilePrinter.h"
#include "platform/cups/PdfCheck.h"
#include "support/TempDir.h"
#include "support/cups/PageInk.h"
#include "support/cups/PrivateCups.h"
#include "support/cups/RunProgram.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::platform {
namespace {

using testing::Area;
using testing::PrivateCups;
using testing::TempDir;
using testing::TiffPage;

// Asks `print` again until the printer has the document ready: a TIFF is
// converted beside the caller, and the printer's notifier says when it is done.
PrintResult oncePrepared(CupsFilePrinter& printer, const std::function<PrintResult()>& print) {
  for (int asked = 1;; ++asked) {
    PrintResult result = print();
    if (!result.preparing || asked == 100) return result;
    pollfd finished{.fd = printer.preparationNotifier(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&finished, 1, 120'000), 1) << "the conversion did not finish";
    printer.preparationSeen();
  }
}

// Every test prints through a scheduler of its own, started in its own
// folder, with its own home, so tests can stop queues without disturbing
// one another or a real printer.
class CupsFilePrinterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::useOwnHome(tmp_.path() / "user"); }

  PrivateCups& startScheduler(PrivateCups::Options options = {}) {
    cups_ = std::make_unique<PrivateCups>(options);
    cups_->useInThisProcess();
    return *cups_;
  }

  [[nodiscard]] std::filesystem::path file(const std::string& name) const {
    return tmp_.path() / "files" / name;
  }

  static std::string run(const std::vector<std::string>& argv) {
    const auto [status, output] = testing::runProgram(argv);
    EXPECT_EQ(status, 0) << argv[0] << ": " << output;
    return output;
  }

  // A two-page PDF with a line of text on each page, made by Ghostscript.
  std::filesystem::path twoPagePdf() {
    const std::filesystem::path ps = file("report.ps");
    testing::writeFile(ps,
                       "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                       "72 700 moveto (Trevasse first page) show showpage\n"
                       "72 700 moveto (Trevasse second page) show showpage\n");
    const std::filesystem::path pdf = file("report.pdf");
    run({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
         "-sOutputFile=" + pdf.string(), ps.string()});
    return pdf;
  }

  static int pageCount(const std::filesystem::path& pdf) {
    std::smatch match;
    const std::string info = run({"pdfinfo", pdf.string()});
    return std::regex_search(info, match, std::regex(R"(Pages: +(\d+))")) ? std::stoi(match[1])
                                                                          : -1;
  }

  // Where the ink is on page `page` of `pdf`, in points from the top left
  // corner of the paper.
  [[nodiscard]] Area inkOn(const std::filesystem::path& pdf, int page) const {
    const std::filesystem::path prefix = tmp_.path() / ("ink" + std::to_string(page));
    run({"pdftoppm", "-f", std::to_string(page), "-l", std::to_string(page), "-r", "72", "-gray",
         "-singlefile", pdf.string(), prefix.string()});
    return testing::inkArea(testing::readFile(prefix.string() + ".pgm"));
  }

  TempDir tmp_;
  std::unique_ptr<PrivateCups> cups_;
  CupsFilePrinter printer_{tmp_.path()};
};

TEST_F(CupsFilePrinterTest, TwoPagePdfComesOutWithTwoPagesAndOneLogLine) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path pdf = twoPagePdf();

  ::testing::internal::CaptureStderr();
  const PrintResult result = printer_.printFile(pdf, "report.pdf");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.accepted()) << result.outcome.reason();
  EXPECT_GT(result.jobId, 0);
  EXPECT_EQ(result.pages, 2) << "the day's count adds the pages that went out";
  EXPECT_NE(
      log.find("trevasse: print: report.pdf: job " + std::to_string(result.jobId) + " on PDF"),
      std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  const std::filesystem::path out = cups.waitForPdf(result.jobId);
  EXPECT_EQ(pageCount(out), 2);
  const std::string text = run({"pdftotext", out.string(), "-"});
  EXPECT_NE(text.find("Trevasse first page"), std::string::npos) << text;
  EXPECT_NE(text.find("Trevasse second page"), std::string::npos) << text;
}

// A page of a fax, all black, so that the ink on the paper shows where the
// page is.
TiffPage blackPage(std::uint32_t height, float yResolution) {
  TiffPage page;  // 1728 pixels at 204 dpi
  page.height = height;
  page.yResolution = yResolution;
  page.pixels.assign(page.rowBytes() * page.height, 0xFF);
  return page;
}

struct Paper {
  const char* label{};
  const char* pageSize{};  // set as the queue's default first, unless empty
  double width = 0;        // in points
  double height = 0;
};

// The print system alone would print page 1 of a multi-page TIFF only, and
// fitted to the paper, turned when it is wide; each page of the fax must come
// out at the size it was sent, its oblong pixels and all, on the queue's own
// paper, in its top left corner: a short last page as a quarter of a sheet,
// a page larger than the paper shrunk just enough, none turned or enlarged.
TEST_F(CupsFilePrinterTest, FaxPagesComeOutAtTheSizeTheyWereSent) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path fax = file("fax.tif");
  std::filesystem::create_directories(fax.parent_path());
  const std::vector<TiffPage> pages = {blackPage(1100, 98), blackPage(2200, 196),
                                       blackPage(400, 98)};
  testing::writeTiff(fax, pages);

  // The test queue's own paper is A4.
  const Paper papers[] = {{.label = "the queue's default", .width = 595.28, .height = 841.89},
                          {.label = "Letter as the queue's default",
                           .pageSize = "Letter",
                           .width = 612,
                           .height = 792}};
  for (const Paper& paper : papers) {
    SCOPED_TRACE(paper.label);
    if (paper.pageSize != nullptr)
      cups.command({"lpadmin", "-p", "PDF", "-o", std::string("PageSize=") + paper.pageSize});

    const PrintResult result =
        oncePrepared(printer_, [&] { return printer_.printFile(fax, "fax.tif"); });
    ASSERT_TRUE(result.accepted()) << result.outcome.reason();
    const std::filesystem::path out = cups.waitForPdf(result.jobId);
    EXPECT_EQ(pageCount(out), 3);
    const std::string info = run({"pdfinfo", "-f", "1", "-l", "3", out.string()});
    const std::regex size(R"(Page +\d+ size: +([\d.]+) x ([\d.]+) pts)");
    int sized = 0;
    for (std::sregex_iterator it(info.begin(), info.end(), size), end; it != end; ++it, ++sized) {
      EXPECT_NEAR(std::stod((*it)[1]), paper.width, 1) << info;
      EXPECT_NEAR(std::stod((*it)[2]), paper.height, 1) << info;
    }
    EXPECT_EQ(sized, 3) << info;

    const std::string images = run({"pdfimages", "-list", out.string()});
    const std::regex row(R"(^ *(\d+) +\d+ +image +(\d+) +(\d+) .* (\d+) +(\d+) +\S+ +\S+ *$)");
    std::istringstream lines(images);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_match(line, match, row)) continue;
      const TiffPage& page = pages.at(static_cast<std::size_t>(std::stoi(match[1]) - 1));
      ++seen;
      SCOPED_TRACE(line);
      // Its own size, shrunk only when larger than the paper.
      const double width = page.width * 72.0 / page.xResolution;
      const double height = page.height * 72.0 / page.yResolution;
      const double scale = std::min({1.0, paper.width / width, paper.height / height});
      EXPECT_EQ(std::stoul(match[2]), page.width);
      EXPECT_EQ(std::stoul(match[3]), page.height);
      // pdfimages rounds the resolutions to whole numbers.
      EXPECT_NEAR(std::stod(match[4]), page.xResolution / scale, 1.0);
      EXPECT_NEAR(std::stod(match[5]), page.yResolution / scale, 1.0);

      const Area ink = inkOn(out, std::stoi(match[1]));
      EXPECT_NEAR(ink.left, 0, 1.0);
      EXPECT_NEAR(ink.top, 0, 1.0);
      EXPECT_NEAR(ink.width, width * scale, 1.5);
      EXPECT_NEAR(ink.height, height * scale, 1.5);
    }
    EXPECT_EQ(seen, 3) << images;
  }

  // The PDF made on the way is gone.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("trevasse-print-", 0), std::string::npos)
        << entry.path();
  }
}

// A fax with a page that cannot be read is printed all the same: the other
// pages as they are and, in place of the damaged one, a sheet that says so;
// the log names the page.
TEST_F(CupsFilePrinterTest, FaxWithADamagedPagePrintsTheOthersAndSaysWhichIsMissing) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path fax = file("fax.tif");
  std::filesystem::create_directories(fax.parent_path());
  const TiffPage quarter = blackPage(400, 98);
  testing::writeTiff(fax, {quarter, TiffPage{}, quarter});
  testing::damageStrip(fax, 1, 200, 40, '\0');

  ::testing::internal::CaptureStderr();
  const PrintResult result =
      oncePrepared(printer_, [&] { return printer_.printFile(fax, "fax.tif"); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.accepted()) << result.outcome.reason();
  EXPECT_NE(log.find("print: fax.tif: page 2 of 3 could not be read: it is damaged ("),
            std::string::npos)
      << log;

  const std::filesystem::path out = cups.waitForPdf(result.jobId);
  EXPECT_EQ(pageCount(out), 3);
  const std::string text = run({"pdftotext", "-f", "2", "-l", "2", out.string(), "-"});
  EXPECT_NE(text.find("page 2 of 3 could not be read"), std::string::npos) << text;
  for (const int page : {1, 3}) EXPECT_GT(inkOn(out, page).height, 250) << "page " << page;
}

class CupsRefusalTest;

struct TransientCase {
  const char* label{};
  // Sets up the refusal; returns the scheduler if it started one.
  std::function<PrivateCups*(CupsRefusalTest&)> arrange{};
  const char* reason{};  // how the reason starts, after "print: note.txt: "
  std::vector<std::string>
      remedy{};  // the command that puts it right, if there is a scheduler to run it on
};

void PrintTo(const TransientCase& c, std::ostream* out) { *out << c.label; }

class CupsRefusalTest : public CupsFilePrinterTest,
                        public ::testing::WithParamInterface<TransientCase> {
 public:
  using CupsFilePrinterTest::startScheduler;
  [[nodiscard]] std::filesystem::path folder() const { return tmp_.path(); }
};

// Refusals that someone can put right are transient, say why, and leave no
// job behind; once put right, the same file prints.
TEST_P(CupsRefusalTest, RefusalIsTransientWithAClearReason) {
  const TransientCase& c = GetParam();
  PrivateCups* cups = c.arrange(*this);
  const std::filesystem::path text = file("note.txt");
  testing::writeFile(text, "A short note.\n");

  const PrintResult refused = printer_.printFile(text, "note.txt");
  EXPECT_EQ(refused.outcome.kind(), base::Outcome::Kind::Transient);
  EXPECT_EQ(refused.outcome.reason().rfind(std::string("print: note.txt: ") + c.reason, 0), 0U)
      << refused.outcome.reason();
  if (cups == nullptr) return;
  EXPECT_TRUE(cups->jobIds().empty());

  cups->command(c.remedy);
  const PrintResult retried = printer_.printFile(text, "note.txt");
  EXPECT_TRUE(retried.accepted()) << retried.outcome.reason();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CupsRefusalTest,
    ::testing::Values(TransientCase{.label = "no_scheduler",
                                    .arrange = [](CupsRefusalTest& test) -> PrivateCups* {
                                      // CUPS_SERVER names a socket that no scheduler listens on.
                                      ::setenv("CUPS_SERVER",
                                               (test.folder() / "nothing.sock").c_str(), 1);
                                      return nullptr;
                                    },
                                    .reason = "no print scheduler at ",
                                    .remedy = {}},
                      TransientCase{.label = "no_default_queue",
                                    .arrange =
                                        [](CupsRefusalTest& test) {
                                          return &test.startScheduler({.defaultQueue = false});
                                        },
                                    .reason = "no default print queue",
                                    .remedy = {"lpadmin", "-d", "PDF"}},
                      TransientCase{.label = "queue_stopped",
                                    .arrange =
                                        [](CupsRefusalTest& test) {
                                          PrivateCups* cups = &test.startScheduler();
                                          cups->command({"cupsdisable", "PDF"});
                                          return cups;
                                        },
                                    .reason = "print queue PDF is stopped",
                                    .remedy = {"cupsenable", "PDF"}},
                      TransientCase{.label = "queue_not_accepting",
                                    .arrange =
                                        [](CupsRefusalTest& test) {
                                          PrivateCups* cups = &test.startScheduler();
                                          cups->command({"cupsreject", "PDF"});
                                          return cups;
                                        },
                                    .reason = "print queue PDF is not accepting jobs",
                                    .remedy = {"cupsaccept", "PDF"}}),
    [](const ::testing::TestParamInfo<TransientCase>& param) {
      return std::string(param.param.label);
    });

struct PermanentCase {
  const char* label{};
  std::function<void(const std::filesystem::path&)> make{};  // writes the attachment
  const char* reason{};                                      // part of the reason
};

void PrintTo(const PermanentCase& c, std::ostream* out) { *out << c.label; }

class CupsPermanentTest : public CupsFilePrinterTest,
                          public ::testing::WithParamInterface<PermanentCase> {};

// What the print filters must never see is refused for good, with the queue
// ready and waiting, and nothing reaches it.
TEST_P(CupsPermanentTest, RefusalIsPermanentAndNothingIsQueued) {
  const PermanentCase& c = GetParam();
  PrivateCups& cups = startScheduler();
  const std::filesystem::path attachment = file("attachment");
  std::filesystem::create_directories(attachment.parent_path());
  c.make(attachment);

  const PrintResult result =
      oncePrepared(printer_, [&] { return printer_.printFile(attachment, "attachment"); });
  EXPECT_TRUE(result.outcome.permanent());
  EXPECT_NE(result.outcome.reason().find(std::string("print: attachment: ") + c.reason),
            std::string::npos)
      << result.outcome.reason();
  EXPECT_TRUE(cups.jobIds().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CupsPermanentTest,
    ::testing::Values(
        PermanentCase{.label = "executable",
                      .make =
                          [](const std::filesystem::path& path) {
                            std::filesystem::copy_file("/bin/true", path);
                          },
                      .reason = "not a printable document"},
        PermanentCase{.label = "unknown_binary",
                      .make =
                          [](const std::filesystem::path& path) {
                            testing::writeFile(
                                path, std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03garbage", 18));
                          },
                      .reason = "not a printable document"},
        PermanentCase{.label = "tiff_without_a_readable_page",
                      .make =
                          [](const std::filesystem::path& path) {
                            testing::writeTiff(path, {TiffPage{}});
                            testing::damageStrip(path, 0, 200, 40, '\0');
                          },
                      .reason = "page 1 of 1 could not be read: it is damaged ("},
        PermanentCase{.label = "tiff_page_crowded_with_tags",
                      .make =
                          [](const std::filesystem::path& path) {
                            TiffPage page;
                            page.width = 64;
                            page.height = 64;
                            page.privateTags = 4000;
                            testing::writeTiff(path, {page});
                          },
                      .reason = "page 1 of the TIFF has 4,014 tags, more than the 512 one page "
                                "may have"},
        PermanentCase{.label = "over_the_size_cap",
                      .make =
                          [](const std::filesystem::path& path) {
                            // A PDF that goes on past the cap; sparse, so it costs no disk.
                            testing::writeFile(path, "%PDF-1.4\n");
                            std::filesystem::resize_file(path, kMaxPrintFileBytes + 1);
                          },
                      .reason = "larger than the 64 MiB limit"},
        PermanentCase{
            .label = "empty",
            .make = [](const std::filesystem::path& path) { testing::writeFile(path, ""); },
            .reason = "empty file"}),
    [](const ::testing::TestParamInfo<PermanentCase>& param) {
      return std::string(param.param.label);
    });

// The queue is chosen the way every CUPS client chooses it: without a
// default on the scheduler, PRINTER names it.
TEST_F(CupsFilePrinterTest, PrinterVariableNamesTheQueueWhenTheSchedulerHasNoDefault) {
  PrivateCups& cups = startScheduler({.defaultQueue = false});
  const std::filesystem::path text = file("note.txt");
  testing::writeFile(text, "A short note.\n");
  ::setenv("PRINTER", "PDF", 1);
  const PrintResult result = printer_.printFile(text, "note.txt");
  ::unsetenv("PRINTER");
  ASSERT_TRUE(result.accepted()) << result.outcome.reason();
  EXPECT_EQ(cups.jobIds(), std::vector<int>{result.jobId});
}

// The printer keeps its connection from job to job; it still follows the
// scheduler chosen now, and one that went away is a refusal for now, after
// which the next scheduler gets the job.
TEST_F(CupsFilePrinterTest, TheKeptConnectionFollowsTheSchedulerChosenForEachJob) {
  const std::filesystem::path text = file("note.txt");
  testing::writeFile(text, "A short note.\n");
  auto first = std::make_unique<PrivateCups>();
  first->useInThisProcess();
  const PrintResult one = printer_.printFile(text, "note.txt");
  ASSERT_TRUE(one.accepted()) << one.outcome.reason();
  const PrintResult two = printer_.printFile(text, "note.txt");
  ASSERT_TRUE(two.accepted()) << two.outcome.reason();
  // The same connection answers questions about a job too.
  EXPECT_NE(printer_.progressOf({PrivateCups::queue(), two.jobId}).stage, JobProgress::Stage::Lost);
  EXPECT_EQ(first->jobIds().size(), 2U);

  PrivateCups& second = startScheduler();
  const PrintResult three = printer_.printFile(text, "note.txt");
  ASSERT_TRUE(three.accepted()) << three.outcome.reason();
  EXPECT_EQ(second.jobIds(), std::vector<int>{three.jobId});

  // The scheduler stops while the connection to it is kept.
  const std::filesystem::path socket = second.socket();
  cups_.reset();
  ::setenv("CUPS_SERVER", socket.c_str(), 1);
  const PrintResult gone = printer_.printFile(text, "note.txt");
  EXPECT_FALSE(gone.accepted());
  EXPECT_FALSE(gone.outcome.permanent()) << gone.outcome.reason();

  first->useInThisProcess();
  const PrintResult back = printer_.printFile(text, "note.txt");
  ASSERT_TRUE(back.accepted()) << back.outcome.reason();
  EXPECT_EQ(first->jobIds().size(), 3U);
}

// The station gives up a job it could not note (its journal refused the
// record) by cancelling it before the document goes out. Found again, that
// job must read as lost, to be printed again, and never as a person's cancel,
// which would count the fax as handled with nothing on paper. A job a person
// cancels once it holds its document still reads as theirs.
TEST_F(CupsFilePrinterTest, AJobGivenUpBeforeItsDocumentIsLostAndOnlyALaterCancelIsAPersons) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path text = file("note.txt");
  testing::writeFile(text, "A short note.\n");

  PrintJob givenUp;
  const PrintResult refused =
      printer_.printFileTracked(text, "note.txt", [&givenUp](const PrintJob& job) {
        givenUp = job;
        return false;
      });
  EXPECT_FALSE(refused.accepted());
  ASSERT_NE(givenUp.jobId, 0);
  EXPECT_EQ(printer_.progressOf(givenUp).stage, JobProgress::Stage::Lost);

  // A printer that takes its time, so that the job is still there to cancel.
  testing::writeFile(cups.addTestQueue("Desk"), "sleep 30\n");
  PrintJob held;
  const PrintResult queued =
      printer_.printFileTracked(text, "note.txt", [&held](const PrintJob& job) {
        held = job;
        return true;
      });
  ASSERT_TRUE(queued.accepted()) << queued.outcome.reason();
  cups.command({"cancel", "Desk-" + std::to_string(held.jobId)});
  const JobProgress cancelled = printer_.progressOf(held);
  EXPECT_EQ(cancelled.stage, JobProgress::Stage::Canceled);
  EXPECT_NE(cancelled.canceledBy, "");
}

// Whoever sends the mail chooses the attachment's name; it reaches neither
// the queue's job list nor the log with a control character in it.
TEST_F(CupsFilePrinterTest, JobNameAndLogLineEscapeTheAttachmentName) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path text = file("note.txt");
  testing::writeFile(text, "A short note.\n");
  const std::string title = "fax\r\nX-Forged: yes\x01\x1B[2J.txt";

  ::testing::internal::CaptureStderr();
  const PrintResult result = printer_.printFile(text, title);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.accepted()) << result.outcome.reason();

  const std::string escaped = "fax\\r\\nX-Forged: yes\\x01\\x1B[2J.txt";
  EXPECT_EQ(cups.jobName(result.jobId), escaped);
  EXPECT_NE(log.find("print: " + escaped + ": job "), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A document that someone sent is checked before anything goes out: what
// the filters would choke on, or what would burn a ream of paper, is refused
// for good and the queue never sees it.
struct SentCase {
  const char* label{};
  std::function<std::filesystem::path()> make{};  // writes the attachment
  const char* reason{};                           // part of the refusal; empty: it is printed
  PrintoutLimits limits{.documentPages = 2};
  int pages = 1;  // the pages an accepted one holds
};

class CupsSentFileTest : public CupsFilePrinterTest {
 protected:
  // A PDF of `pages` pages made by Ghostscript, with `options` for its
  // pdfwrite device (a password, say).
  std::filesystem::path pdfOfPages(int pages, const std::vector<std::string>& options = {}) {
    std::string program;
    for (int page = 1; page <= pages; ++page) {
      program += "72 700 moveto (Page " + std::to_string(page) + ") show showpage\n";
    }
    return pdfOf(program, "pages-" + std::to_string(pages), options);
  }

  // A PDF with a page of each size, each with a line of text: a few
  // kilobytes whatever the size.
  std::filesystem::path pdfOfSizes(const std::vector<PaperSize>& sizes) {
    std::string program;
    for (const PaperSize& size : sizes) {
      program += "<< /PageSize [" + std::to_string(size.width) + " " + std::to_string(size.height) +
                 "] >> setpagedevice 72 72 moveto (A page) show showpage\n";
    }
    return pdfOf(program, "sizes");
  }

 private:
  // The PDF `name`.pdf that Ghostscript makes of the PostScript `pages`, in
  // 24-point Helvetica, with `options` for its pdfwrite device.
  std::filesystem::path pdfOf(const std::string& pages, const std::string& name,
                              const std::vector<std::string>& options = {}) {
    const std::filesystem::path ps = file(name + ".ps");
    testing::writeFile(ps, "%!PS\n/Helvetica findfont 24 scalefont setfont\n" + pages);
    const std::filesystem::path pdf = file(name + ".pdf");
    std::vector<std::string> argv = {"gs",
                                     "-q",
                                     "-dNOPAUSE",
                                     "-dBATCH",
                                     "-dSAFER",
                                     "-sDEVICE=pdfwrite",
                                     "-sOutputFile=" + pdf.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(ps.string());
    run(argv);
    return pdf;
  }
};

TEST_F(CupsSentFileTest, ADocumentOverTheLimitsIsRefusedForGoodAndNothingIsQueued) {
  const auto threePageTiff = [this] {
    const std::filesystem::path tiff = file("three.tif");
    TiffPage page;
    page.width = 64;
    page.height = 64;
    testing::writeTiff(tiff, {page, page, page});
    return tiff;
  };
  const auto postScript = [this] {
    const std::filesystem::path ps = file("loop.ps");
    testing::writeFile(ps, "%!PS\n{ } loop\n");
    return ps;
  };
  const SentCase cases[] = {
      {.label = "a PDF that needs a password",
       .make =
           [this] {
             return pdfOfPages(1, {"-sOwnerPassword=owner", "-sUserPassword=secret"});
           },
       .reason = "print: order.pdf: the PDF needs a password to be opened"},
      {.label = "a damaged PDF",
       .make =
           [this] {
             const std::filesystem::path pdf = file("damaged.pdf");
             testing::writeFile(pdf, "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n");
             return pdf;
           },
       .reason = "print: order.pdf: the PDF cannot be opened (damaged, or no PDF)"},
      {.label = "a PDF over the page cap",
       .make = [this] { return pdfOfPages(3); },
       .reason = "print: order.pdf: has 3 pages, more than the 2 a document may have "
                 "(DocumentPages in [Printout])"},
      {.label = "a TIFF over the page cap",
       .make = threePageTiff,
       .reason = "print: order.pdf: the TIFF has 3 pages, more than the limit of 2"},
      {.label = "PostScript",
       .make = postScript,
       .reason = "print: order.pdf: PostScript is a program"},
      {.label = "a PDF at the page cap", .make = [this] { return pdfOfPages(2); }, .pages = 2},
      {.label = "a TIFF with no page cap",
       .make = threePageTiff,
       .limits = {.documentPages = 0},
       .pages = 3},
      {.label = "PostScript where it may be printed",
       .make =
           [this] {
             const std::filesystem::path ps = file("page.ps");
             testing::writeFile(ps, "%!PS\n72 700 moveto 200 0 rlineto stroke showpage\n");
             return ps;
           },
       .limits = {.postScript = true, .jobMinutes = 1}},
  };
  PrivateCups& cups = startScheduler();
  std::filesystem::create_directories(file(""));
  std::size_t queued = 0;
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.label);
    CupsFilePrinter printer(c.limits, tmp_.path());
    const std::filesystem::path sent = c.make();
    const PrintResult result =
        oncePrepared(printer, [&] { return printer.printSentFile(sent, "order.pdf", {}); });
    if (c.reason == nullptr) {
      EXPECT_TRUE(result.accepted()) << result.outcome.reason();
      EXPECT_EQ(result.pages, c.pages);
      ++queued;
    } else {
      EXPECT_TRUE(result.outcome.permanent());
      EXPECT_NE(result.outcome.reason().find(c.reason), std::string::npos)
          << result.outcome.reason();
    }
    EXPECT_EQ(cups.jobIds().size(), queued);
  }
  // The limits hold for what someone sent, not for the station's own page.
  const PrintoutLimits limits{.documentPages = 2};
  CupsFilePrinter printer(limits, tmp_.path());
  EXPECT_TRUE(printer.printFile(pdfOfPages(3), "Trevasse mail").accepted());
}

struct PageSizeCase {
  const char* label{};
  std::vector<PaperSize> pages{};  // the size of each page, in points
  const char* reason{};            // the refusal; empty: it is printed
};

// A page far larger than any paper of the queue costs the print system
// seconds and hundreds of megabytes for a sheet nobody can read: a PDF with
// a page more than four times the queue's largest paper in either side,
// whichever way round it lies, is refused for good before it goes out, and
// ordinary pages print, a landscape one and a poster to be shrunk as well.
// The largest paper is the queue's own; a queue that lists none has its
// default sheet taken.
TEST_F(CupsSentFileTest, APageFarLargerThanTheQueuesPaperIsRefusedForGood) {
  PrivateCups& cups = startScheduler();
  // An office printer's papers, up to Legal (216 by 356 mm).
  cups.offerOnly({"A4", "A5", "Letter", "Legal"});
  const PaperSize a4{595, 842};
  const PageSizeCase cases[] = {
      {.label = "a page of 200 by 200 inches after an A4 one",
       .pages = {a4, {14400, 14400}},
       .reason = "print: order.pdf: page 2 is 5080 by 5080 mm, more than 4 times the largest "
                 "paper of the print queue (216 by 356 mm)"},
      {.label = "a banner",
       .pages = {{14400, 842}},
       .reason = "print: order.pdf: page 1 is 5080 by 297 mm, more than 4 times the largest "
                 "paper of the print queue (216 by 356 mm)"},
      {.label = "A4", .pages = {a4}},
      {.label = "Letter turned, and an A0 poster", .pages = {{792, 612}, {2384, 3370}}},
  };
  std::filesystem::create_directories(file(""));
  std::size_t queued = 0;
  for (const PageSizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path sent = pdfOfSizes(c.pages);
    const PrintResult result =
        oncePrepared(printer_, [&] { return printer_.printSentFile(sent, "order.pdf", {}); });
    if (c.reason == nullptr) {
      ASSERT_TRUE(result.accepted()) << result.outcome.reason();
      EXPECT_EQ(result.pages, static_cast<int>(c.pages.size()));
      EXPECT_EQ(pageCount(cups.waitForPdf(result.jobId)), static_cast<int>(c.pages.size()));
      ++queued;
    } else {
      EXPECT_TRUE(result.outcome.permanent());
      EXPECT_EQ(result.outcome.reason(), c.reason);
    }
    EXPECT_EQ(cups.jobIds().size(), queued);
  }

  // A raw queue lists no paper; its default sheet, A4, is the largest.
  testing::writeFile(cups.addTestQueue("Desk"), "");
  const std::filesystem::path large = pdfOfSizes({{14400, 14400}});
  const PrintResult refused =
      oncePrepared(printer_, [&] { return printer_.printSentFile(large, "order.pdf", {}); });
  EXPECT_TRUE(refused.outcome.permanent());
  EXPECT_EQ(refused.outcome.reason(),
            "print: order.pdf: page 1 is 5080 by 5080 mm, more than 4 times the largest paper of "
            "the print queue (210 by 297 mm)");
  EXPECT_EQ(cups.jobIds().size(), queued);
}

// A fax long enough that converting it takes many frames.
class CupsLongFaxTest : public CupsFilePrinterTest {
 protected:
  std::filesystem::path longFax(const std::string& name) {
    std::filesystem::create_directories(file(""));
    const std::filesystem::path tiff = file(name);
    testing::writeTiff(tiff, std::vector<TiffPage>(40, testing::finePage()));
    return tiff;
  }
};

TEST_F(CupsLongFaxTest, ItIsConvertedBesideTheCallerAndPrintedOnceFromTheSameBytesSavedAgain) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path first = longFax("long.tif");

  const PrintResult preparing = printer_.printSentFile(first, "long.tif", {});
  EXPECT_TRUE(preparing.preparing);
  EXPECT_FALSE(preparing.accepted());
  EXPECT_FALSE(preparing.outcome.permanent());
  EXPECT_EQ(preparing.outcome.reason().rfind("print: long.tif: preparing", 0), 0U)
      << preparing.outcome.reason();
  EXPECT_TRUE(printer_.preparing());
  EXPECT_TRUE(cups.jobIds().empty()) << "nothing goes out before the PDF is whole";

  // The station saves the attachment anew for every attempt: another file,
  // the same bytes, takes the conversion that is running.
  const std::filesystem::path again = file("long-again.tif");
  std::filesystem::copy_file(first, again);
  std::filesystem::remove(first);
  ::testing::internal::CaptureStderr();
  const PrintResult printed =
      oncePrepared(printer_, [&] { return printer_.printSentFile(again, "long.tif", {}); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(printed.accepted()) << printed.outcome.reason();
  EXPECT_FALSE(printer_.preparing());
  EXPECT_EQ(cups.jobIds().size(), 1U);
  EXPECT_EQ(pageCount(cups.waitForPdf(printed.jobId)), 40);
  EXPECT_NE(log.find("print: long.tif: job " + std::to_string(printed.jobId)), std::string::npos)
      << log;
}

TEST_F(CupsLongFaxTest, AShutDownEndsTheConversionAndNothingGoesOut) {
  PrivateCups& cups = startScheduler();
  const std::filesystem::path tiff = longFax("long.tif");
  const PrintoutLimits limits;
  std::atomic<bool> shuttingDown{false};
  CupsFilePrinter printer(limits, tmp_.path(), [&] { return shuttingDown.load(); });

  ASSERT_TRUE(printer.printSentFile(tiff, "long.tif", {}).preparing);
  shuttingDown = true;
  const PrintResult stopped =
      oncePrepared(printer, [&] { return printer.printSentFile(tiff, "long.tif", {}); });
  EXPECT_TRUE(stopped.outcome.failed());
  EXPECT_FALSE(stopped.outcome.permanent()) << "a later run converts it afresh";
  EXPECT_EQ(stopped.outcome.reason(), "print: long.tif: the conversion of the TIFF was stopped");

  // A printer that goes away while it converts ends its worker with it.
  {
    CupsFilePrinter leaving(limits, tmp_.path());
    EXPECT_TRUE(leaving.printSentFile(tiff, "long.tif", {}).preparing);
  }
  EXPECT_TRUE(cups.jobIds().empty());
}

}  // namespace
}  // namespace trevasse::platform
