// Copies built through the object model as forwarding builds them, sent by a
// logged-on session to a real SMTP server that the test starts and stops.

#include <gtest/gtest.h>

#include <filesystem>

#include "OutboxRig.h"
#include "mailstore/MaildirFixture.h"
#include "support/smtp/SmtpTestServer.h"
#include "transport/MailFixtures.h"
#include "transport/MailReader.h"

namespace trevasse::mailstore {
namespace {

using testing::buildCopy;
using testing::maildirFiles;
using testing::MailReader;
using testing::SmtpTestServer;
using testing::Target;

// Each test drives a session whose profile names the live server as its transport, then compares
// two sides: what the server received, and which files lie in the Outbox and Sent folders on disk.
// The constructor writes the address book before the first log-on, because the profile points at
// it and the copies resolve their names from it. Calling logOn() again plays a restart, since the
// folders outlive the session.
class OutboxOverSmtp : public ::testing::Test {
 protected:
  OutboxOverSmtp() {
    testing::writeFile(maildir.dir() / "contacts.vcf", testing::kOutboxContacts);
    logOn();
  }

  // A log-on of a new run of the program, on the same folders.
  void logOn() {
    // The constructor's call finds no session yet; a later call ends the old run before a new one
    // opens the same folders.
    if (session) session->logoff();
    // Written anew at each log-on, with the URL the server reports at that moment.
    maildir.writeProfiles("[Profiles]\nDefault=Office\n[Office]\nStore=maildir:" +
                          maildir.root().string() + "\nTransport=" + server.url() +
                          "\nFrom=Fax station <fax@example.com>\nAddressBook=~/contacts.vcf\n");
    session = testing::logOn(maildir, picker);
  }

  // What a scan does first.
  void scanStart() { ASSERT_TRUE(session->inbox()->messages()); }

  std::shared_ptr<model::MailItem> simpleCopy(const std::string& subject) {
    return buildCopy(*session->outbox(), "IPM.Note", subject, {{"Ann Archer", ""}});
  }

  // The profile sets neither Outbox nor Sent, so these are the places used by default.
  [[nodiscard]] std::filesystem::path outbox() const {
    return maildir.dir() / ".local/share/trevasse/Outbox";
  }
  [[nodiscard]] std::filesystem::path sent() const {
    return maildir.dir() / ".local/share/trevasse/Sent";
  }

  // Members are destroyed in reverse order, so the session, declared last, goes before the server,
  // folders and picker it was set up with.
  SmtpTestServer server;
  testing::MaildirFixture maildir;
  testing::FakeAddressPicker picker;
  std::shared_ptr<model::Session> session;
};

TEST_F(OutboxOverSmtp, AForwardedCopyArrivesWholeAndIsKeptInSent) {
  const std::filesystem::path temp = maildir.dir() / "temp";
  std::filesystem::create_directories(temp);
  testing::writeFile(temp / "1", testing::smallPdf());
  testing::writeFile(temp / "2", testing::tiffWithEveryByte());
  // Written raw into a header, the part after the line break would become a Bcc header; the
  // attachment name below tries the same with Content-Type.
  const std::string hostileSubject = "Fax from Berlin\r\nBcc: evil@example.net";
  const std::string hostileName = "page\r\nContent-Type: text/html.tif";
  auto copy = buildCopy(*session->outbox(), "IPM.Document.FaxView.Document", hostileSubject,
                        {{"berlin office fax", ""},         // by name
                         {"Bob", "SMTP:bob@example.org"}},  // as chosen in the address book
                        {{"Überweisung März.pdf", temp / "1"}, {hostileName, temp / "2"}});
  copy->send();

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].mailFrom, "fax@example.com");
  EXPECT_EQ(received[0].recipients,
            (std::vector<std::string>{"FAX=+4930123456@faxgate.example", "bob@example.org"}));
  const std::string& bytes = received[0].content;
  MailReader reader(bytes);
  ASSERT_TRUE(reader.parsed());
  EXPECT_EQ(reader.header("X-Message-Class"), "IPM.Document.FaxView.Document");
  EXPECT_EQ(reader.header("Message-Context"), "fax-message");
  EXPECT_EQ(reader.header("X-Loop"), "fax@example.com");
  EXPECT_FALSE(reader.messageId().empty());

  // The subject and the contact's name, line breaks and all, each stay one
  // encoded header; nothing after a break starts a header of its own.
  EXPECT_EQ(reader.headerCount("Subject"), 1);
  EXPECT_EQ(reader.subject(), hostileSubject);
  EXPECT_EQ(reader.headerCount("To"), 1);
  EXPECT_EQ(reader.headerCount("Bcc"), 0);
  // The raw bytes are searched as well, because a broken attachment name would show up in a part's
  // headers, not among those of the message.
  EXPECT_EQ(testing::linesStartingWith(bytes, "Bcc:"), 0);
  EXPECT_EQ(testing::linesStartingWith(bytes, "Content-Type: text/html"), 0);
  const auto to = reader.addresses(GMIME_ADDRESS_TYPE_TO);
  ASSERT_EQ(to.size(), 2u);
  // The target was named just "Bob"; the expected name is the contact's own, its line break turned
  // into a space.
  EXPECT_EQ(to[1], (MailReader::Address{"Bob Bcc: evil@example.net", "bob@example.org"}));

  const auto attachments = reader.attachments();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0]->fileName, "Überweisung März.pdf");
  EXPECT_EQ(attachments[0]->contentType, "application/pdf");
  EXPECT_EQ(attachments[0]->content, testing::smallPdf());
  // CR and LF are replaced one for one, hence two replacement characters, while the subject above
  // keeps its break inside the encoding.
  EXPECT_EQ(attachments[1]->fileName, "page\uFFFD\uFFFDContent-Type: text/html.tif");
  EXPECT_EQ(attachments[1]->contentType, "image/tiff");
  EXPECT_EQ(attachments[1]->content, testing::tiffWithEveryByte());
  // Only 7-bit transfer encodings reach the wire.
  for (const unsigned char c : bytes) ASSERT_LT(c, 0x80);

  EXPECT_TRUE(maildirFiles(outbox()).empty());
  const auto kept = maildirFiles(sent());
  // Acceptance moves the file to Sent under the same identity, with the flag S in place of the
  // draft's D.
  ASSERT_EQ(kept, std::vector<std::string>{"cur/" + copy->identity() + ":2,S"});
  EXPECT_NE(testing::readFile(sent() / kept[0]).find(reader.messageId()), std::string::npos);
}

TEST_F(OutboxOverSmtp, ACopyThatFailedGoesOutOnceWhenTheServerIsBack) {
  server.stop();
  auto copy = simpleCopy("While the server was down");
  try {
    copy->send();
    // FAIL() records the failure and returns from the test without throwing, so the handler below
    // cannot swallow it.
    FAIL() << "sent without a server";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent()) << error.what();
  }
  const auto waiting = maildirFiles(outbox());
  // Send has turned the draft, cur/ID:2,D, into a queued copy, new/ID without flags.
  ASSERT_EQ(waiting, std::vector<std::string>{"new/" + copy->identity()});
  // Read from the queued file before the server returns, so the later comparison shows that the
  // stored message went out, not one built afresh.
  const std::string messageId = MailReader(testing::readFile(outbox() / waiting[0])).messageId();
  ASSERT_FALSE(messageId.empty());

  server.restart();
  scanStart();  // the back-off passes over the very next scan after a failure
  EXPECT_TRUE(server.received().empty());
  // This scan is the one that sends; the next finds the queue empty and must not send again.
  scanStart();
  scanStart();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(MailReader(received[0].content).messageId(), messageId);
  EXPECT_EQ(received[0].recipients, std::vector<std::string>{"ann@example.com"});
  EXPECT_TRUE(maildirFiles(outbox()).empty());
  EXPECT_EQ(maildirFiles(sent()).size(), 1u);

  // A new run does not send it again either.
  logOn();
  scanStart();
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(OutboxOverSmtp, ARefusedCopyIsNotRetriedInThisRunButOnceAfterARestart) {
  server.replyAt("rcpt", "550 5.1.1 no such user");
  auto copy = simpleCopy("Refused");
  try {
    copy->send();
    FAIL() << "accepted";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent()) << error.what();
    EXPECT_NE(std::string(error.what()).find("550"), std::string::npos) << error.what();
  }
  // From here the server would accept the copy, so only the Outbox's own record of the refusal
  // holds it back.
  server.clearReplies();
  // One failure makes the back-off pass over a single scan, so four scans show that more than the
  // back-off is at work.
  for (int scan = 0; scan < 4; ++scan) scanStart();
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(maildirFiles(outbox()), std::vector<std::string>{"new/" + copy->identity()});

  // The log-on itself tries the queue; no scan is needed.
  logOn();
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(maildirFiles(outbox()).empty());
}

TEST_F(OutboxOverSmtp, ACopyStoredButNeverSentBeforeTheRunEndedGoesOutAtTheNextLogOn) {
  auto copy = simpleCopy("Stored, then the program ended");
  // In cur/ with the flag D the copy is still a draft, as Send was not called.
  EXPECT_EQ(maildirFiles(outbox()), std::vector<std::string>{"cur/" + copy->identity() + ":2,D"});
  EXPECT_TRUE(server.received().empty());

  logOn();
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(maildirFiles(sent()).size(), 1u);
  // Built again by the new run, it is the copy that went out already.
  auto again = simpleCopy("Stored, then the program ended");
  // Same subject and recipient as the draft sent at log-on, so this Send has nothing left to do
  // and the count stays at one.
  again->send();
  EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace
}  // namespace trevasse::mailstore
