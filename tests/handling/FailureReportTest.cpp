// What a failure leaves in view and in the log: the failed message in the
// window's fields, the status summary that stays true after the scan, and
// log lines that name the message and do not repeat at every tick.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "handling/Completion.h"
#include "platform/TimeText.h"
#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Kind = base::Outcome::Kind;
using Stage = platform::JobProgress::Stage;

TEST(FailureReport, AFaxRefusedForGoodStaysInTheFieldsTheLogAndTheSummary) {
  HandlerRig rig;
  const auto handled = rig.fax("fax-1");
  handled->attachments_->add("ok.pdf", "%PDF-1.4");
  rig.printFax(*handled);
  ASSERT_TRUE(handled->storedAsRead());

  const auto refused = rig.fax("fax-2");
  refused->sender_ = std::make_shared<FakeAddressEntry>("FAX", "Acme", "+4930999");
  refused->subj = "Order 12";
  refused->attachments_->add("letter.docx", "PK\x03\x04");
  rig.filePrinter.answer = Kind::Permanent;
  rig.filePrinter.reason = "print: letter.docx: not a printable document";

  ::testing::internal::CaptureStderr();
  rig.printFax(*refused);
  rig.endTick();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(refused->storedAsRead());
  EXPECT_EQ(rig.window.shown().from, "Acme") << "not the fax handled before it";
  EXPECT_EQ(rig.window.shown().subject, "Order 12");
  EXPECT_EQ(rig.window.shown().type, "Fax");
  EXPECT_THAT(log, HasSubstr("print: fax from \"Acme\" \"Order 12\": letter.docx: not a printable "
                             "document (not tried again until a restart)"));
  EXPECT_THAT(rig.window.summary_.text(),
              MatchesRegex("[0-9][0-9]:[0-9][0-9] · 1 fax not printable"));
  EXPECT_EQ(rig.completion->scanFailure(), "print: letter.docx: not a printable document")
      << "the status text says what failed, as before";

  // Not tried again, still unread, still counted; once someone has read it,
  // it is no longer the station's.
  rig.printFax(*refused);
  rig.endTick();
  EXPECT_THAT(rig.window.summary_.text(), EndsWith(" · 1 fax not printable"));
  rig.completion->beginScan();
  rig.endTick();
  EXPECT_THAT(rig.window.summary_.text(), MatchesRegex("[0-9][0-9]:[0-9][0-9]"));
}

TEST(FailureReport, AFaxOnAStoppedPrinterIsCountedUntilItPrints) {
  HandlerRig rig;
  rig.filePrinter.queue = "Front-Desk";
  rig.filePrinter.progress = {.stage = Stage::Waiting, .reasons = "out of paper"};
  const auto fax = rig.fax();
  fax->attachments_->add("a.pdf", "%PDF-1.4");
  fax->attachments_->add("b.pdf", "%PDF-1.4");

  rig.printFax(*fax);
  rig.endTick({.count = 1, .since = std::chrono::system_clock::now()});
  EXPECT_THAT(rig.window.summary_.text(),
              MatchesRegex("[0-9:]+ · 1 copy waiting since [0-9:]+ · 1 fax waiting on Front-Desk: "
                           "out of paper"));

  rig.filePrinter.progress = {};
  rig.printFax(*fax);
  rig.endTick();
  EXPECT_TRUE(fax->storedAsRead());
  EXPECT_THAT(rig.window.summary_.text(), MatchesRegex("[0-9][0-9]:[0-9][0-9]"));
}

// A message whose content cannot be read is named by its identity, shown by
// what its listing tells, and its reason stays the scan's text while it
// stays unread; nothing of its content is read again for any of it.
TEST(FailureReport, AMessageThatCannotBeReadIsNamedByItsIdentityAndKeptInView) {
  TempDir dir;
  FakeWindow window;
  journal::Journal journal{dir / "journal"};
  (void)journal.compact();
  handling::Completion completion{journal, window};
  FakeMailItem message("odd-1");
  message.timeReceived_ = kReceived;
  message.contentError = model::MessagingError("odd-1: not a mail message", true);
  const auto scan = [&](bool unread) {
    completion.beginScan();
    if (unread) completion.unreadSeen(message);
    completion.scanEnded({});
  };

  ::testing::internal::CaptureStderr();
  completion.beginScan();
  completion.unreadSeen(message);
  completion.stepFailed(message, "read", "read: odd-1: not a mail message", true);
  completion.scanEnded({});
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(log, HasSubstr("read: message odd-1: odd-1: not a mail message"));
  EXPECT_EQ(window.shown(), (platform::HandledMessage{.received = platform::timeText(kReceived),
                                                      .type = "Message"}))
      << "no earlier message stays in view";
  EXPECT_THAT(window.summary_.text(), EndsWith(" · 1 message not readable"));
  EXPECT_EQ(completion.scanFailure(), "read: odd-1: not a mail message");

  scan(true);
  scan(true);
  EXPECT_EQ(completion.scanFailure(), "read: odd-1: not a mail message");
  EXPECT_THAT(window.summary_.text(), EndsWith(" · 1 message not readable"));
  EXPECT_EQ(message.contentReads, 0);

  // Read elsewhere, it is no longer the station's, and its reason does not
  // come back with it.
  scan(false);
  EXPECT_FALSE(completion.scanFailure().has_value());
  scan(true);
  EXPECT_FALSE(completion.scanFailure().has_value());
}

// A step that fails at every tick is logged once, then once an hour, and
// once more when it finally succeeds.
TEST(FailureReport, ARepeatedStepFailureIsLoggedOnceHourlyAndAtItsEnd) {
  TempDir dir;
  FakeWindow window;
  journal::Journal journal{dir / "journal"};
  (void)journal.compact();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797754320));
  handling::Completion completion{journal, window, [&] { return now; }};
  FakeMailItem message("mail-1");
  message.sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ann", "ann@example.com");
  message.subj = std::string(100, 'x');

  const auto tick = [&](bool fails) {
    completion.beginScan();
    completion.unreadSeen(message);
    completion.handling(message, handling::MessageKind::Mail);
    if (fails) {
      completion.stepFailed(message, "print", "print: Trevasse mail: no default print queue",
                            false);
    } else {
      (void)completion.stepDone(message, "print");
    }
    completion.scanEnded({});
  };

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 900; ++i) {
    tick(true);
    now += std::chrono::seconds(4);
  }
  tick(true);
  now += std::chrono::minutes(4);
  tick(false);
  const std::string log = ::testing::internal::GetCapturedStderr();

  const std::string named =
      "print: mail from \"Ann\" \"" + std::string(60, 'x') + "…\": Trevasse mail";
  EXPECT_THAT(log, HasSubstr(named + ": no default print queue (tried again at the next tick)\n"));
  EXPECT_THAT(
      log, HasSubstr(named + ": no default print queue (tried again at the next tick) (still, 901 "
                             "times since 08:12)\n"));
  EXPECT_THAT(log, HasSubstr(named + ": succeeded after 1 h 4 min\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// A message read elsewhere while its steps keep failing is no longer the
// station's, nor are its failures: should it come back unread and fail
// again, that is news for the log. A message that stayed unread and failing
// all along is not logged again.
TEST(FailureReport, AMessageReadElsewhereIsForgottenWithEachOfItsFailingSteps) {
  HandlerRig rig;
  handling::Completion& completion = *rig.completion;
  FakeMailItem first("mail-1");
  FakeMailItem stays("mail-2");
  FakeMailItem last("mail-3");
  const auto scan = [&](const std::vector<FakeMailItem*>& unread) {
    completion.beginScan();
    for (FakeMailItem* message : unread) {
      completion.unreadSeen(*message);
      completion.stepFailed(*message, "print", "print: Trevasse mail: no default print queue",
                            false);
      completion.stepFailed(*message, "forward", "forward: smtp: connection refused", false);
    }
    completion.scanEnded({});
  };

  scan({&first, &stays, &last});
  ::testing::internal::CaptureStderr();
  scan({&stays});                 // the others were read at a mail client
  scan({&first, &stays, &last});  // and then marked unread again
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (const char* identity : {"mail-1", "mail-3"}) {
    const std::string name = std::string("message ") + identity + ": ";
    EXPECT_THAT(log, HasSubstr("print: " + name + "Trevasse mail: no default print queue"));
    EXPECT_THAT(log, HasSubstr("forward: " + name + "smtp: connection refused"));
  }
  EXPECT_THAT(log, Not(HasSubstr("mail-2"))) << "still failing: no news";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

}  // namespace
}  // namespace trevasse::testing
