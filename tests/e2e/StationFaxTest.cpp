// Faxes through the whole station: a mailbox (Maildir, or IMAP on a private
// Dovecot), the recognition, the temporary folder, the TIFF conversion and a
// private scheduler whose cups-pdf queue turns every job into a PDF that the
// test reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/StationRig.h"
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

TEST(StationFax, APdfAndAFaxTiffArePrintedPageForPageThenTheFaxIsReadAndShown) {
  StationRig rig;
  const std::string fax = rig.maildir().deliver(internetForm(faxWithPdfAndTiff(rig.dir() / "scratch")));
  rig.start();

  rig.tick();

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

TEST(StationFax, OverImapTheSeenFlagIsStoredOnTheServer) {
  testing::TempDir serverFolder;
  testing::DovecotServer server(serverFolder / "dovecot");
  const std::filesystem::path password = serverFolder / "imap.secret";
  writeFile(password, server.password() + "\n");
  ::chmod(password.c_str(), 0600);
  // This time the fax is known by its own type rather than by its address.
  IncomingMail fax = faxWithPdfAndTiff(serverFolder / "scratch");
  fax.to = "Front office <office@example.com>";
  fax.headers = {"Message-Context: fax-message"};
  server.deliver(internetForm(fax), "",
                 std::chrono::system_clock::time_point(std::chrono::seconds(1700003600)));
  server.deliver(internetForm(quarterlyFigures()));  // an ordinary mail, left alone

  StationRig rig({.store = "imap://" + server.user() +
                           "@127.0.0.1:" + std::to_string(server.imapPort()) + "/INBOX",
                  .profileExtra = "PasswordFile=" + password.string() + "\n",
                  .method = "DocumentType",
                  .param = "IPM.Note.Fax"});
  rig.start();

  rig.tick();

  const std::map<std::uint32_t, std::string> flags = server.flagsByUid();
  ASSERT_EQ(flags.size(), 2U);
  EXPECT_THAT(flags.at(1), HasSubstr("\\Seen"));
  EXPECT_THAT(flags.at(2), ::testing::Not(HasSubstr("\\Seen")));
  EXPECT_EQ(rig.fields(), kShownFax);
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  expectPrintedPageForPage(rig);
}

}  // namespace
}  // namespace trevasse::e2e
