// Word to the profile's AlertTo address: one mail through the Outbox per
// message that failed for good, none again after a restart, and none about
// the station's own mail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/FailureAlerts.h"
#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = base::Outcome::Kind;

// The inbox scan over the handler rig, with an AlertTo address, a fax whose
// attachment the print system refuses for good, and printing on.
class AlertRig : public HandlerRig {
 public:
  AlertRig() {
    session().alertAddress_ = "it@example.com";
    FakeMailItem& fax = deliver("fax-1", true);
    fax.sender_ = std::make_shared<FakeAddressEntry>("FAX", "Acme", "+4930999");
    fax.subj = "Order 12";
    filePrinter.answer = Kind::Permanent;
    filePrinter.reason = "print: fax-1.tif: not a printable document";
  }

  // A run's log-on and one scan.
  void startAndScan() {
    logOn();
    scanner->scan();
  }
};

TEST(FailureAlerts, AFaxThatCannotBePrintedIsToldOnceAlsoAcrossARestart) {
  AlertRig rig;
  rig.startAndScan();

  std::vector<std::shared_ptr<FakeMailItem>> alerts = rig.storedCopies();
  ASSERT_EQ(alerts.size(), 1U);
  const FakeMailItem& alert = *alerts[0];
  EXPECT_EQ(alert.subj, "Trevasse Office: a fax could not be printed");
  EXPECT_THAT(alert.text_,
              StartsWith("A fax could not be printed; the station leaves it unread in the "
                         "mailbox.\n\nFrom: Acme\nSubject: Order 12\n"));
  EXPECT_THAT(alert.text_, HasSubstr("Reason: print: fax from \"Acme\" \"Order 12\": fax-1.tif: "
                                     "not a printable document\n"));
  ASSERT_EQ(alert.recipients_->items.size(), 1U);
  EXPECT_EQ(alert.recipients_->items[0]->addr, "SMTP:it@example.com");
  EXPECT_EQ(alert.recipients_->items[0]->type_, model::kPrimaryRecipient);
  EXPECT_EQ(alert.sends, 1) << "stored, then handed to the transport";
  EXPECT_THAT(alert.givenCopyOf.value_or(""), HasSubstr("fax-1"))
      << "an alert stored again replaces itself";

  rig.scanner->scan();
  EXPECT_EQ(rig.storedCopies().size(), 1U) << "not tried again in this run, not told again";

  rig.restart();
  rig.startAndScan();
  EXPECT_FALSE(rig.inbox().items[0]->storedAsRead()) << "it failed again after the restart";
  EXPECT_EQ(rig.storedCopies().size(), 1U) << "the journal knows it was told";
}

// The server numbers its folder anew (a new UIDVALIDITY) while the station
// is down: after the restart the fax that was told of comes back under
// another identity. It is the same message, known by its content, and it
// fails the same way: it is not told of again.
TEST(FailureAlerts, AFaxItsServerNumberedAnewIsNotToldOfAgainAfterARestart) {
  AlertRig rig;
  FakeMailItem& fax = *rig.inbox().items[0];
  fax.digest_ = "digest-of-the-fax";
  rig.startAndScan();
  ASSERT_EQ(rig.storedCopies().size(), 1U);

  rig.restart();
  fax.identity_ = "INBOX;UIDVALIDITY=43;UID=1";
  rig.startAndScan();
  EXPECT_EQ(rig.filePrinter.calls, 2) << "tried once more after the restart";
  EXPECT_FALSE(fax.storedAsRead());
  EXPECT_EQ(rig.storedCopies().size(), 1U) << "the journal knows it was told";
}

TEST(FailureAlerts, NoOneIsToldWithoutAlertToOrAboutTheStationsOwnMail) {
  struct Case {
    const char* name;
    std::string alertTo;
    std::string loopMark;
  };
  for (const Case& c :
       {Case{"no AlertTo", "", ""}, Case{"an alert or copy of this station's come back",
                                         "it@example.com", "fax@station.example"}}) {
    SCOPED_TRACE(c.name);
    AlertRig rig;
    rig.session().alertAddress_ = c.alertTo;
    rig.inbox().items[0]->loopMark = c.loopMark;
    rig.startAndScan();
    EXPECT_FALSE(rig.inbox().items[0]->storedAsRead());
    EXPECT_TRUE(rig.storedCopies().empty());
  }
}

TEST(FailureAlerts, WhatFailedNamesTheKindAndTheStep) {
  AlertRig rig;
  // Forwarding without targets fails for good too; the print stays refused.
  rig.window.options(true, false, true);
  rig.startAndScan();
  std::vector<std::string> subjects;
  std::vector<std::string> firstLines;
  for (const auto& alert : rig.storedCopies()) {
    subjects.push_back(alert->subj);
    firstLines.push_back(alert->text_.substr(0, alert->text_.find('\n')));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"Trevasse Office: a fax could not be printed",
                                                "Trevasse Office: a fax could not be forwarded"}));
  EXPECT_EQ(firstLines,
            (std::vector<std::string>{
                "A fax could not be printed; the station leaves it unread in the mailbox.",
                "A fax could not be forwarded; the station leaves it unread in the mailbox."}));
}

TEST(FailureAlerts, AnAlertThatCannotBeStoredYetIsStoredAtTheNextScan) {
  AlertRig rig;
  rig.session().outbox_.reset();
  rig.startAndScan();
  EXPECT_TRUE(rig.storedCopies().empty());

  rig.session().outbox_ = rig.outboxFolder;
  rig.scanner->scan();
  ASSERT_EQ(rig.storedCopies().size(), 1U);
  rig.scanner->scan();
  EXPECT_EQ(rig.storedCopies().size(), 1U);
}

TEST(FailureAlerts, ALogOnFailingForAnHourIsToldOnceWithItsStartWhenTheOutboxCanTakeIt) {
  HandlerRig rig;
  rig.session().alertAddress_ = "it@example.com";
  bool down = true;
  // Without a log-on the mail store has no Outbox to open.
  rig.session().outbox_.reset();
  rig.session().onLogon = [&] {
    if (down) throw model::MessagingError("imap: Office: cannot connect");
    rig.session().outbox_ = rig.outboxFolder;
  };
  // 2027-01-15 08:00:00 UTC; the rig's zone is UTC.
  rig.now = std::chrono::system_clock::time_point{std::chrono::seconds(1800000000)};
  rig.logOn();
  for (const auto step : {std::chrono::minutes(30), std::chrono::minutes(31),
                          std::chrono::minutes(30), std::chrono::minutes(30)}) {
    rig.now += step;
    rig.scanner->scan();
    rig.scanner->scan();
  }
  EXPECT_TRUE(rig.storedCopies().empty()) << "no Outbox before a log-on";

  down = false;
  rig.now += std::chrono::minutes(1);
  rig.scanner->scan();
  const std::vector<std::shared_ptr<FakeMailItem>> stored = rig.storedCopies();
  ASSERT_EQ(stored.size(), 1U) << "one outage, one alert";
  EXPECT_EQ(stored[0]->subj, "Trevasse Office: failing since 08:00:00");
  EXPECT_THAT(stored[0]->text_, HasSubstr("\n\nimap: Office: cannot connect\n\n"));
  EXPECT_EQ(stored[0]->recipients_->items[0]->addr, "SMTP:it@example.com");
  EXPECT_EQ(stored[0]->sends, 1);

  // The next run's outage counts its hour afresh.
  down = true;
  rig.restart();
  rig.logOn();
  rig.now += std::chrono::minutes(59);
  rig.scanner->scan();
  EXPECT_EQ(rig.storedCopies().size(), 1U);
}

}  // namespace
}  // namespace trevasse::testing
