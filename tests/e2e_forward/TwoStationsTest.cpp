// Two stations that forward faxes to each other, each through a Maildir
// transport that delivers into the other's Inbox. Both recognise a fax by
// its class, and the copy of a fax always has the fax class, so each copy is
// a fax to the other side: only the loop marks stop the copies going round
// for ever.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"

namespace trevasse::e2e_forward {
namespace {

constexpr const char* kFaxClass = "IPM.Document.FaxView.Document";

StationConfig facing(const std::string& ownFrom, const std::string& otherName,
                     const std::string& otherAddress, const std::filesystem::path& otherMaildir) {
  StationConfig config;
  config.settings.method = "DOCUMENTTYPE";
  config.settings.param = kFaxClass;
  config.settings.print = false;
  config.settings.names = otherName;
  config.from = ownFrom;
  config.transport = "maildir:" + otherMaildir.string();
  config.contacts = {{otherName, otherAddress}};
  return config;
}

std::vector<ReadCopy> messagesIn(testing::TestMaildir& maildir) {
  std::vector<ReadCopy> copies;
  for (const auto& file : maildir.files()) copies.push_back(readCopy(readFile(file)));
  return copies;
}

TEST(TwoStations, ForwardingToEachOtherGivesOneCopyEachWayAndThenQuiet) {
  const testing::TempDir dir;
  InProcessStation berlin(dir / "berlin",
                          facing("Berlin fax <fax@berlin.example>", "Hamburg office",
                                 "fax@hamburg.example", dir / "hamburg" / "Maildir"));
  InProcessStation hamburg(dir / "hamburg",
                           facing("Hamburg fax <fax@hamburg.example>", "Berlin office",
                                  "fax@berlin.example", dir / "berlin" / "Maildir"));
  berlin.start();
  hamburg.start();

  testing::IncomingMail fax;
  fax.from = "Fax gateway <gateway@fax.example.com>";
  fax.subject = "Fax from +49 30 555 0101";
  fax.headers = {std::string("X-Message-Class: ") + kFaxClass};
  const std::string pdf = pdfShowing("Delivery schedule");
  fax.parts = {{"schedule.pdf", "application/pdf", pdf}};
  berlin.inbox().deliver(testing::internetForm(fax));

  // Each round lets each side handle what has come in; two rounds bring the
  // copy there and back. Without the loop marks every further round would
  // add one more copy on one side.
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    berlin.tick();
    hamburg.tick();
  }

  const std::vector<ReadCopy> atHamburg = messagesIn(hamburg.inbox());
  const std::vector<ReadCopy> atBerlin = messagesIn(berlin.inbox());
  ASSERT_EQ(atHamburg.size(), 1u);
  ASSERT_EQ(atBerlin.size(), 2u);  // the fax itself and Hamburg's copy
  EXPECT_EQ(hamburg.inbox().unreadCount(), 0);
  EXPECT_EQ(berlin.inbox().unreadCount(), 0);

  const ReadCopy& fromBerlin = atHamburg[0];
  EXPECT_EQ(fromBerlin.messageClass, kFaxClass);
  EXPECT_EQ(fromBerlin.loopMarks, (std::vector<std::string>{"fax@berlin.example"}));
  EXPECT_EQ(fromBerlin.attachments, (std::vector<CopyAttachment>{{"schedule.pdf", pdf}}));
  EXPECT_EQ(hamburg.field("txtMessageType"), "Fax");

  const ReadCopy* fromHamburg = nullptr;
  for (const ReadCopy& message : atBerlin) {
    if (!message.loopMarks.empty()) fromHamburg = &message;
  }
  ASSERT_NE(fromHamburg, nullptr);
  EXPECT_EQ(fromHamburg->subject, fax.subject);
  EXPECT_EQ(fromHamburg->attachments, (std::vector<CopyAttachment>{{"schedule.pdf", pdf}}));
  // Hamburg's copy carries Berlin's mark on to Berlin, beside its own.
  EXPECT_EQ(fromHamburg->loopMarks,
            (std::vector<std::string>{"fax@berlin.example", "fax@hamburg.example"}));

  EXPECT_EQ(berlin.waitingCopies() + hamburg.waitingCopies(), 0);
  EXPECT_EQ(berlin.sentCopies(), 1);
  EXPECT_EQ(hamburg.sentCopies(), 1);
  EXPECT_TRUE(berlin.boxes.shown.empty());
  EXPECT_TRUE(hamburg.boxes.shown.empty());
}

}  // namespace
}  // namespace trevasse::e2e_forward
