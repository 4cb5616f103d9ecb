// Faxes through the whole station: a mailbox (Maildir, or IMAP on a private
// Dovecot), the recognition, the temporary folder, the TIFF conversion and a
// private scheduler whose cups-pdf queue turns every job into a PDF that the
// test reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"
#include "support/WaitFor.h"
#include "support/cups/TiffMaker.h"
#include "support/dovecot/DovecotServer.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;
using Texts = std::vector<std::string>;
using Titles = std::map<std::string, int>;

// What the window shows for the fax of faxWithPdfAndTiff(): sender, subject,
// received (the delivery time, an hour after it was sent), sent, type.
const Texts kShownFax = {"Fax gateway", "Fax from +49 30 123456", "11/14/23 23:13:20",
                         "11/14/23 22:13:20", "Fax"};

// A fax of two documents: a PDF of two pages and a G4 TIFF of three pages
// at 204 x 98 dpi.
IncomingMail faxWithPdfAndTiff(const std::filesystem::path& scratch) {
  return faxMail(
      "Fax from +49 30 123456",
      {{"order.pdf", "application/pdf", pdfDocument({"Order page 1 of 2", "Order page 2 of 2"})},
       {"scan.tif", "image/tiff", faxTiff(scratch, 3, "+49 30 123456")}});
}

// The two PDFs the queue made of that fax hold its pages, page for page.
void expectPrintedPageForPage(const StationRig& rig) {
  EXPECT_EQ(rig.jobTitles(), (Titles{{"order.pdf", 1}, {"scan.tif", 1}}));
  const std::vector<std::filesystem::path> pdfs = rig.printedPdfs();
  ASSERT_EQ(pdfs.size(), 2U);
  EXPECT_EQ(pdfPageCount(pdfs[0]), 2);
  const std::string text = layoutText(pdfs[0]);
  EXPECT_THAT(text, HasSubstr("Order page 1 of 2"));
  EXPECT_THAT(text, HasSubstr("Order page 2 of 2"));
  EXPECT_EQ(pdfPageCount(pdfs[1]), 3);
  // Set TREVASSE_KEEP_FAX_PAGE to a file name to keep the printed TIFF fax.
  if (const char* keep = std::getenv("TREVASSE_KEEP_FAX_PAGE");
      keep != nullptr && keep[0] != '\0') {
    std::filesystem::copy_file(pdfs[1], keep, std::filesystem::copy_options::overwrite_existing);
  }
}

// Starts the station, lets its first ticks pass, has `deliver` put a fax of
// faxWithPdfAndTiff() into the Inbox while the station waits for its next
// tick (the rig's interval is 65 s), and waits until the fax is printed
// without a tick of the timer; then one tick marks it read.
void printedWithoutWaitingForTheTimer(StationRig& rig, const std::function<void()>& deliver) {
  rig.start();
  rig.tick();  // the log-on; nothing has come yet
  // The first tick the window posts for itself after the start has run too.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  deliver();
  testing::waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return rig.jobTitles().size() == 2;
      },
      "the delivered fax to be printed without a tick of the timer", std::chrono::seconds(30));
  // Its jobs are followed to their end: once printed, a tick marks it read.
  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();
  expectPrintedPageForPage(rig);
  EXPECT_EQ(rig.fields(), kShownFax);
}

// The station watches the Inbox: a fax delivered into new/ is handled at once.
TEST(StationFax, AFaxDeliveredBetweenTicksIsPrintedWithoutWaitingForTheTimer) {
  StationRig rig;
  std::string fax;
  printedWithoutWaitingForTheTimer(rig, [&] {
    fax = rig.maildir().deliver(internetForm(faxWithPdfAndTiff(rig.dir() / "scratch")));
  });
  EXPECT_TRUE(rig.maildir().seen(fax));
}

TEST(StationFax, APdfAndAFaxTiffArePrintedPageForPageThenTheFaxIsReadAndShown) {
  StationRig rig;
  const std::string fax =
      rig.maildir().deliver(internetForm(faxWithPdfAndTiff(rig.dir() / "scratch")));
  rig.start();

  tickUntilPrinted(rig);

  EXPECT_TRUE(rig.maildir().seen(fax));
  EXPECT_EQ(rig.fields(), kShownFax);
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  expectPrintedPageForPage(rig);

  // A handled fax is not printed again.
  rig.tick();
  EXPECT_EQ(rig.jobTitles(), (Titles{{"order.pdf", 1}, {"scan.tif", 1}}));
  EXPECT_EQ(rig.status(), "Ready");
}

// A document that takes many frames to make ready for the printer, and
// what comes of it: printed with `pages` pages, or refused with `refusal`.
struct LongDocument {
  std::string label;
  std::string name;
  std::string type;
  std::function<std::string(const std::filesystem::path& scratch)> bytes;
  int pages = 0;
  std::string refusal{};
  int documentPages = 0;  // DocumentPages in [Printout], where the default is not kept
};

void PrintTo(const LongDocument& document, std::ostream* out) { *out << document.label; }

std::string longText(int lines) {
  std::string text;
  for (int line = 1; line <= lines; ++line) {
    std::string row = "Line " + std::to_string(line) + " of a long text ";
    row.resize(70, '.');
    text += row + "\n";
  }
  return text;
}

class LongWork : public ::testing::TestWithParam<LongDocument> {};

// The tick that starts the work (a TIFF converted, a text laid out, a PDF of
// very many pages opened) returns at once, the window's event loop goes on
// meanwhile, and the scan that the end of the work pushes prints the fax
// once, or refuses it.
TEST_P(LongWork, EndsInOnePrintOrARefusalWhileTheWindowGoesOn) {
  const LongDocument& document = GetParam();
  StationRig rig;
  if (document.documentPages > 0) {
    std::ofstream(rig.settingsFolder() / "Trevasse.ini", std::ios::app)
        << "\n[Printout]\nDocumentPages=" << document.documentPages << "\n";
  }
  const std::string fax = rig.maildir().deliver(
      internetForm(faxMail("Fax from +49 30 123456",
                           {{document.name, document.type, document.bytes(rig.dir().path())}})));
  app::Station& station = rig.start();

  // A timer of the window's thread keeps firing while the work goes on. It
  // is started before the tick, so that it is due before the scan that the
  // end of the work pushes, however long the tick takes on a busy machine.
  int firedWhilePreparing = 0;
  QTimer frame;
  QObject::connect(&frame, &QTimer::timeout, [&] {
    if (station.printPreparing()) ++firedWhilePreparing;
  });
  frame.start(5);
  // The window's own first tick, posted by the start, logs on and starts the
  // work. It is the only tick here: a second one right behind it would do a
  // whole scan, and on a busy machine the work would end meanwhile.
  QCoreApplication::processEvents();
  // Only the station itself is asked here, at once: asking the scheduler or
  // the mailbox takes long enough on a busy machine for the work to end
  // before the window's timer is next due.
  EXPECT_THAT(rig.status(), HasSubstr("print: " + document.name + ": preparing"));
  EXPECT_TRUE(station.printPreparing());

  testing::waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return !station.printPreparing() && (!rig.jobTitles().empty() || !document.refusal.empty());
      },
      "the work to end without a tick of the timer", std::chrono::seconds(60));
  frame.stop();
  EXPECT_GT(firedWhilePreparing, 0);

  if (!document.refusal.empty()) {
    EXPECT_THAT(rig.status(), HasSubstr(document.refusal));
    rig.tick();
    EXPECT_FALSE(rig.maildir().seen(fax));
    EXPECT_TRUE(rig.jobTitles().empty());
    return;
  }
  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();
  EXPECT_TRUE(rig.maildir().seen(fax));
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_EQ(rig.jobTitles(), (Titles{{document.name, 1}}));
  const std::vector<std::filesystem::path> pdfs = rig.printedPdfs();
  ASSERT_EQ(pdfs.size(), 1U);
  EXPECT_EQ(pdfPageCount(pdfs[0]), document.pages);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, LongWork,
    ::testing::Values(
        LongDocument{.label = "FaxOfFortyFinePages",
                     .name = "long.tif",
                     .type = "image/tiff",
                     .bytes =
                         [](const std::filesystem::path& scratch) {
                           const std::filesystem::path tiff = scratch / "long.tif";
                           testing::writeTiff(
                               tiff, std::vector<testing::TiffPage>(40, testing::finePage()));
                           return testing::readFile(tiff);
                         },
                     .pages = 40},
        LongDocument{.label = "TextOfManyPages",
                     .name = "long.txt",
                     .type = "text/plain",
                     .bytes = [](const std::filesystem::path&) { return longText(20000); },
                     .pages = 20,
                     .documentPages = 20},
        LongDocument{.label = "PdfOfAHundredThousandPages",
                     .name = "huge.pdf",
                     .type = "application/pdf",
                     .bytes =
                         [](const std::filesystem::path&) {
                           return pdfDocument(std::vector<std::string>(100000, "Page"));
                         },
                     .refusal = "huge.pdf: has 100000 pages, more than the 100"}),
    [](const ::testing::TestParamInfo<LongDocument>& row) { return row.param.label; });

// A private Dovecot with its password file, and the settings of a station
// that logs on to its INBOX and knows a fax by its document type.
struct ImapServer {
  static std::filesystem::path passwordFile(const std::filesystem::path& file,
                                            const std::string& password) {
    writeFile(file, password + "\n");
    ::chmod(file.c_str(), 0600);
    return file;
  }
  // A fax known by its own type rather than by its address.
  static IncomingMail typedFax(IncomingMail fax) {
    fax.to = "Front office <office@example.com>";
    fax.headers = {"Message-Context: fax-message"};
    return fax;
  }
  [[nodiscard]] StationOptions station() const {
    StationOptions options = byAddress();
    options.method = "DocumentType";
    options.param = "IPM.Note.Fax";
    return options;
  }
  // A station that knows a fax by its recipient's address type, as a fax
  // gateway addresses it (the rig's rule EMAIL with FAX).
  [[nodiscard]] StationOptions byAddress() const {
    return {.store = "imap://" + server.user() + "@127.0.0.1:" + std::to_string(server.imapPort()) +
                     "/INBOX",
            .profileExtra = "PasswordFile=" + password.string() + "\n"};
  }

  testing::TempDir dir;
  testing::DovecotServer server{dir / "dovecot"};
  std::filesystem::path password = passwordFile(dir / "imap.secret", server.password());
};

TEST(StationFax, OverImapTheSeenFlagIsStoredOnTheServer) {
  ImapServer imap;
  testing::DovecotServer& server = imap.server;
  server.deliver(internetForm(ImapServer::typedFax(faxWithPdfAndTiff(imap.dir / "scratch"))), "",
                 std::chrono::system_clock::time_point(std::chrono::seconds(1700003600)));
  server.deliver(internetForm(quarterlyFigures()));  // an ordinary mail, left alone

  StationRig rig(imap.station());
  rig.start();

  tickUntilPrinted(rig);

  const std::map<std::uint32_t, std::string> flags = server.flagsByUid();
  ASSERT_EQ(flags.size(), 2U);
  EXPECT_THAT(flags.at(1), HasSubstr("\\Seen"));
  EXPECT_THAT(flags.at(2), ::testing::Not(HasSubstr("\\Seen")));
  EXPECT_EQ(rig.fields(), kShownFax);
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  expectPrintedPageForPage(rig);
}

// Over IMAP the server tells of new mail on a second connection in IDLE.
TEST(StationFax, OverImapAFaxDeliveredBetweenTicksIsPrintedWithoutWaitingForTheTimer) {
  ImapServer imap;
  StationRig rig(imap.station());
  printedWithoutWaitingForTheTimer(rig, [&] {
    imap.server.deliver(internetForm(ImapServer::typedFax(faxWithPdfAndTiff(imap.dir / "scratch"))),
                        "",
                        std::chrono::system_clock::time_point(std::chrono::seconds(1700003600)));
  });
  EXPECT_THAT(imap.server.flagsByUid().at(1), HasSubstr("\\Seen"));
}

// A fax in the gateway's own form, known by its FAX= recipient alone, is
// pushed by the watch over IMAP as it is from a Maildir.
TEST(StationFax, OverImapAGatewayFaxKnownByItsRecipientIsPrintedWithoutWaitingForTheTimer) {
  ImapServer imap;
  StationRig rig(imap.byAddress());
  printedWithoutWaitingForTheTimer(rig, [&] {
    imap.server.deliver(internetForm(faxWithPdfAndTiff(imap.dir / "scratch")), "",
                        std::chrono::system_clock::time_point(std::chrono::seconds(1700003600)));
  });
  EXPECT_THAT(imap.server.flagsByUid().at(1), HasSubstr("\\Seen"));
}

// A shared mailbox where the station's account lacks the right to set \Seen
// (the server says OK and keeps nothing): the fax is printed once, never
// again at later ticks nor after a restart, and the status says why it stays
// unread.
TEST(StationFax, OverImapAReadFlagTheServerDoesNotKeepNeverPrintsTheFaxAgain) {
  ImapServer imap;
  testing::DovecotServer& server = imap.server;
  const std::filesystem::path acl = imap.dir / "dovecot" / "global-acl";
  {
    std::ofstream(acl) << "INBOX owner lrwi\n";
    std::ofstream(server.configFile(), std::ios::app)
        << "mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile:" << acl.string() << "\n}\n";
  }
  std::filesystem::permissions(acl, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  server.stop();
  server.start();
  server.deliver(internetForm(ImapServer::typedFax(faxWithPdfAndTiff(imap.dir / "scratch"))));

  StationRig rig(imap.station());
  rig.start();
  tickUntilPrinted(rig);
  EXPECT_EQ(rig.jobTitles(), (Titles{{"order.pdf", 1}, {"scan.tif", 1}}));
  EXPECT_THAT(rig.status(), HasSubstr("does not keep the read flag in INBOX"));
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.jobTitles(), (Titles{{"order.pdf", 1}, {"scan.tif", 1}}));

  rig.start();  // a new run over the same journal
  rig.tick();
  EXPECT_EQ(rig.jobTitles(), (Titles{{"order.pdf", 1}, {"scan.tif", 1}}))
      << "the journal keeps a handled fax whose read flag did not stick";
  EXPECT_THAT(rig.status(), HasSubstr("does not keep the read flag in INBOX"));
  EXPECT_THAT(server.flagsByUid().at(1), ::testing::Not(HasSubstr("\\Seen")));
}

// The server goes away between two ticks and comes back later: while it is
// away each tick shows why and prints nothing, and the program goes on; once
// it is back the station reconnects on its own and prints only what is new.
TEST(StationFax, OverImapAServerThatGoesAwayAndComesBackIsReconnectedWithoutPrintingTwice) {
  ImapServer imap;
  testing::DovecotServer& server = imap.server;
  auto fax = [](const std::string& subject, const std::string& document) {
    return internetForm(ImapServer::typedFax(
        faxMail(subject, {{document, "application/pdf", pdfDocument({subject})}})));
  };
  server.deliver(fax("First fax", "first.pdf"));

  StationRig rig(imap.station());
  rig.start();
  tickUntilPrinted(rig);
  ASSERT_EQ(rig.jobTitles(), (Titles{{"first.pdf", 1}}));
  ASSERT_THAT(server.flagsByUid().at(1), HasSubstr("\\Seen"));
  ASSERT_EQ(rig.status(), "Ready");

  server.stop();
  // The first tick finds the open session broken, the next one has none.
  for (int tick = 0; tick < 2; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick) + " without the server");
    rig.tick();  // a fatal message would throw out of here
    EXPECT_THAT(rig.status(), ::testing::StartsWith("imap:"));
    EXPECT_EQ(rig.jobTitles(), (Titles{{"first.pdf", 1}}));
  }

  server.start();
  server.deliver(fax("Second fax", "second.pdf"));
  // A few ticks at most until the second fax is printed, and then one more,
  // which must print nothing.
  for (int tick = 0; tick < 3 && rig.jobTitles().count("second.pdf") == 0; ++tick) rig.tick();
  ASSERT_EQ(rig.jobTitles().count("second.pdf"), 1U) << rig.status();
  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();

  EXPECT_EQ(rig.jobTitles(), (Titles{{"first.pdf", 1}, {"second.pdf", 1}}));
  const std::map<std::uint32_t, std::string> flags = server.flagsByUid();
  ASSERT_EQ(flags.size(), 2U);
  EXPECT_THAT(flags.at(1), HasSubstr("\\Seen"));
  EXPECT_THAT(flags.at(2), HasSubstr("\\Seen"));
  EXPECT_EQ(rig.field("txtSubject"), "Second fax");
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  const std::vector<std::filesystem::path> pdfs = rig.printedPdfs();
  ASSERT_EQ(pdfs.size(), 2U);
  EXPECT_THAT(layoutText(pdfs[1]), HasSubstr("Second fax"));
}

}  // namespace
}  // namespace trevasse::e2e
