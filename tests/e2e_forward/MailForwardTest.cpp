// Forwarding ordinary mail through the assembled station: "Proceed with all
// mail" and forwarding on, the targets chosen in the real address-book
// dialog, each copy sent through a real SMTP server, each mail printed
// through a private cups-pdf queue and marked read in a real Maildir.

#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "app/WindowFixture.h"
#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

using testing::IncomingMail;

std::string unixLines(std::string text) {
  std::erase(text, '\r');
  return text;
}

class MailForwarding : public ::testing::Test {
 protected:
  MailForwarding() {
    cups.useInThisProcess();
    StationConfig config;
    config.settings.allMail = true;
    config.settings.forward = false;  // switched on by hand once the targets are chosen
    config.transport = server.url();
    config.contacts = {{"Ann Example", "ann@example.com"},
                       {"Cy Other", "cy@example.com"},
                       {"Bob Example", "bob@example.com"}};
    station = std::make_unique<InProcessStation>(dir.path(), config);
    station->start();
  }

  // Chooses Ann and Bob in the address-book dialog with the keyboard, as a
  // person does, and switches forwarding on.
  void chooseAnnAndBob() {
    app::testing::whenModalShows([](QWidget& dialog) {
      auto* list = dialog.findChild<QListWidget*>(QStringLiteral("lstEntries"));
      ASSERT_NE(list, nullptr);
      QTest::keyClick(list, Qt::Key_Space);  // Ann, the current row
      QTest::keyClick(list, Qt::Key_Down);
      QTest::keyClick(list, Qt::Key_Down);
      QTest::keyClick(list, Qt::Key_Space);  // Bob
      QTest::keyClick(&dialog, Qt::Key_Return);
    });
    station->action("mnuTarget").trigger();
    ASSERT_EQ(station->action("mnuFoward").text().toStdString(),
              "Forward to Ann Example, Bob Example");
    station->action("mnuFoward").trigger();
    ASSERT_TRUE(station->action("mnuFoward").isChecked());
  }

  testing::TempDir dir;
  testing::SmtpTestServer server;
  testing::PrivateCups cups;
  std::unique_ptr<InProcessStation> station;
};

TEST_F(MailForwarding, EachMailGoesOnceToTheChosenEntriesWithItsClassSubjectTextAndOwnAttachments) {
  station->tick();  // the first tick logs on; the address book needs the session
  chooseAnnAndBob();

  IncomingMail minutes;
  minutes.subject = "Re: Minutes of Tuesday's meeting";
  minutes.text =
      "Dear all,\n\nthe minutes are attached, twice: before and after the review.\n\nRegards, "
      "Ann\n";
  minutes.headers = {"X-Message-Class: IPM.Note.Minutes"};
  const std::string before = binaryBytes(1);
  const std::string after = binaryBytes(2);
  minutes.parts = {{"minutes.bin", "application/octet-stream", before},
                   {"minutes.bin", "application/octet-stream", after}};
  IncomingMail shortNote;
  shortNote.subject = "Lunch at twelve?";
  shortNote.text = "Shall we meet at the usual place?\n";
  // It passed a list that marks what it sends, and someone tried to smuggle
  // a header in through a mark of their own.
  shortNote.headers = {"X-Loop: list@lists.example.org",
                       "X-Loop: =?utf-8?q?someone@example.org=0D=0ABcc:_evil@example.net?="};
  const std::string first = station->inbox().deliver(testing::internetForm(minutes));
  const std::string second = station->inbox().deliver(testing::internetForm(shortNote));

  // The pages are followed to their end: once the scheduler has printed
  // them, the next tick counts them printed.
  station->tick();
  cups.waitUntilSettled(std::chrono::seconds(90));
  station->tick();
  EXPECT_TRUE(station->inbox().seen(first));
  EXPECT_TRUE(station->inbox().seen(second));
  EXPECT_EQ(station->field("txtMessageType"), "Mail");
  EXPECT_EQ(station->field("txtSubject"), shortNote.subject);
  EXPECT_EQ(station->status(), "Ready");
  station->ticks(3);  // nothing is sent, or printed, a second time

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  struct Expected {
    const IncomingMail* source{};
    std::string type{};
    std::vector<CopyAttachment> attachments{};
    std::vector<std::string> loopMarks{};
  };
  const std::vector<Expected> expected = {
      {.source = &minutes,
       .type = "IPM.Note.Minutes",
       .attachments = {{"minutes.bin", before}, {"minutes.bin", after}},
       .loopMarks = {"fax-station@example.com"}},
      {.source = &shortNote,
       .type = "IPM.Note",
       .attachments = {},
       .loopMarks = {"list@lists.example.org", "fax-station@example.com"}},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].source->subject);
    EXPECT_EQ(received[i].recipients,
              (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    const ReadCopy copy = readCopy(received[i].content);
    ASSERT_TRUE(copy.parsed);
    EXPECT_EQ(copy.to, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
    EXPECT_EQ(copy.subject, expected[i].source->subject);
    EXPECT_EQ(copy.messageClass, expected[i].type);
    EXPECT_EQ(copy.messageContext, "");
    EXPECT_EQ(unixLines(copy.text), expected[i].source->text);
    EXPECT_EQ(copy.loopMarks, expected[i].loopMarks);
    EXPECT_EQ(copy.content.find("\nBcc:"), std::string::npos) << copy.content;
    EXPECT_EQ(copy.attachments, expected[i].attachments);
  }
  // Each mail was printed once, as one page job.
  EXPECT_EQ(cups.jobs().size(), 2u);
  EXPECT_TRUE(station->boxes.shown.empty());
}

}  // namespace
}  // namespace trevasse::e2e_forward
