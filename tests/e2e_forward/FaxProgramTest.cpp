// The real program, build/trevasse, forwarding faxes: its own home and XDG
// folders, a real Maildir, a private print scheduler with a cups-pdf queue
// and a real SMTP server on loopback. The program polls on its own timer; the
// test waits on what the outside world sees (messages the server stored, PDFs
// the queue wrote, read flags in the Maildir) and ends the program with
// SIGTERM, as a person's session manager would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

using testing::faxFromGateway;

constexpr const char* kStation = "fax-station@example.com";

int pdfsWritten(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    count += entry.path().extension() == ".pdf";
  return count;
}

TEST(ForwardingProgram,
     AFaxGoesOnceToBothNamedTargetsWithItsClassAndAttachmentsAndIsPrintedAndRead) {
  const testing::TempDir root;
  testing::SmtpTestServer server;
  testing::PrivateCups cups;

  const testing::IsolatedHome home(root / "env", cups.socket());

  StationConfig config;
  config.settings.names = "Ann Example, Bob Example";
  config.settings.interval = 100;
  config.transport = server.url();
  config.contacts = {{"Ann Example", "ann@example.com"},
                     {"Cy Other", "cy@example.com"},
                     {"Bob Example", "bob@example.com"}};
  const std::filesystem::path settings = home.settingsFolder();
  writeStationFiles(root.path(), settings, config);

  testing::TestMaildir inbox(root / "Maildir");
  const std::string pdf = pdfShowing("Order 4711, page 1");
  const std::string tiff = faxPages(2);
  const std::string subject = "Bestellung 4711 – Müller & Söhne";
  const std::string first = inbox.deliver(testing::internetForm(faxFromGateway(
      subject, {{"order.pdf", "application/pdf", pdf}, {"pages.tif", "image/tiff", tiff}})));

  const std::filesystem::path log = root / "trevasse.log";
  testing::ChildProgram program({TREVASSE_PROGRAM}, testing::programEnvironment(home),
                                testing::ChildOutput::appendedTo(log));

  program.waitWhileRunning([&] { return inbox.seen(first) && server.received().size() == 1; },
                           "the first fax's copy");
  program.waitWhileRunning([&] { return pdfsWritten(cups.outFolder()) == 2; },
                           "both attachments printed");

  // A second fax, handled after the first: once its copy is there, the
  // station has scanned the Inbox again without sending the first again.
  const std::string second = inbox.deliver(testing::internetForm(faxFromGateway(
      "Delivery note 12", {{"note.pdf", "application/pdf", pdfShowing("Delivery note 12")}})));
  program.waitWhileRunning([&] { return inbox.seen(second) && server.received().size() >= 2; },
                           "the second fax's copy");
  program.waitWhileRunning([&] { return pdfsWritten(cups.outFolder()) == 3; },
                           "the second fax printed");

  const int status = program.end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << readFile(log);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u) << readFile(log);
  EXPECT_EQ(received[0].mailFrom, kStation);
  EXPECT_EQ(received[0].recipients,
            (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  const ReadCopy copy = readCopy(received[0].content);
  ASSERT_TRUE(copy.parsed);
  EXPECT_EQ(copy.to, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  EXPECT_EQ(copy.subject, subject);
  EXPECT_EQ(copy.messageClass, "IPM.Document.FaxView.Document");
  EXPECT_EQ(copy.messageContext, "fax-message");
  EXPECT_EQ(copy.loopMarks, (std::vector<std::string>{kStation}));
  // The copy of a fax carries the fax, not the gateway's covering text.
  EXPECT_EQ(copy.text, "");
  EXPECT_EQ(copy.attachments,
            (std::vector<CopyAttachment>{{"order.pdf", pdf}, {"pages.tif", tiff}}));

  EXPECT_EQ(readCopy(received[1].content).subject, "Delivery note 12");
  EXPECT_EQ(inbox.unreadCount(), 0);
  EXPECT_EQ(cups.jobs().size(), 3u);

  // The normal shut-down wrote the settings back, the target names with them.
  EXPECT_NE(readFile(settings / "Trevasse.ini").find("Name=Ann Example, Bob Example\n"),
            std::string::npos)
      << readFile(settings / "Trevasse.ini");
  const std::string output = readFile(log);
  EXPECT_NE(output.find("forward: " + first), std::string::npos) << output;
}

}  // namespace
}  // namespace trevasse::e2e_forward
