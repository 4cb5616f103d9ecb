#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "journal/TimeText.h"
#include "printing/PrintoutRig.h"
#include "support/FakeLinePrinter.h"

namespace trevasse::testing {
namespace {

using Status = platform::PrintResult::Status;
using Texts = std::vector<std::string>;

// The whole printout of the rig's mail with three attachments.
// clang-format off
const Texts kThreeAttachmentPage = {
    "endLine",
    "font Arial", "size 16", "underline on", "bold on",
    "printLine 'Trevasse (v2.0.0)'",
    "size 12", "endLine",
    "print 'From :'", "bold off", "underline off", "column 13", "printLine 'Ann Example'",
    "bold on", "underline on",
    "print 'Sent :'", "bold off", "underline off", "column 13", "printLine '11/14/23 22:13:20'",
    "bold on", "underline on",
    "print 'Subject :'", "bold off", "underline off", "column 13", "printLine 'Quarterly figures'",
    "endLine", "bold on", "underline on",
    "printLine 'Text :'", "endLine",
    "bold off", "underline off",
    "printLine 'Dear all,\\nplease find the figures attached.\\n\\nRegards, Ann'", "endLine",
    "bold on", "underline on",
    "printLine 'Attachment(s) :'", "endLine",
    "bold off", "underline off",
    "print '1'", "printLine '°) figures.xlsx'",
    "print '2'", "printLine '°) offer.doc'",
    "print '3'", "printLine '°) notes.txt'",
    "endDoc",
};
// clang-format on

long documentsEnded(const FakeLinePrinter& printer) {
  return std::count(printer.operations().begin(), printer.operations().end(), "endDoc");
}

Texts lastOperations(const FakeLinePrinter& printer, std::size_t count) {
  const Texts& all = printer.operations();
  return {all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
}

class MailPageTest : public ::testing::Test {
 protected:
  FakeMailItem& mailWithThreeAttachments() {
    FakeMailItem& mail = rig.mail();
    mail.attachments_->add("figures.xlsx", "");
    mail.attachments_->add("offer.doc", "");
    mail.attachments_->add("notes.txt", "");
    return mail;
  }

  void expectUnreadAndNotShown(const FakeMailItem& mail) {
    EXPECT_TRUE(mail.unread_);
    EXPECT_EQ(mail.updates, 0);
    EXPECT_EQ(rig.window.shown().from, "");
    EXPECT_EQ(rig.window.shown().type, "");
  }

  void expectCompleted(const FakeMailItem& mail) {
    EXPECT_TRUE(mail.storedAsRead());
    EXPECT_EQ(mail.updates, 1);
    EXPECT_EQ(rig.window.shown().from, "Ann Example");
    EXPECT_EQ(rig.window.shown().subject, "Quarterly figures");
    EXPECT_EQ(rig.window.shown().sent, "11/14/23 22:13:20");
    EXPECT_EQ(rig.window.shown().received, "11/14/23 23:13:20");
    EXPECT_EQ(rig.window.shown().type, "Mail");
  }

  FakeLinePrinter printer;
  PrintoutRig rig{printer};
};

TEST_F(MailPageTest, ThreeAttachmentsMakeExactlyThisPrintoutAndTheMailIsCompleted) {
  FakeMailItem& mail = mailWithThreeAttachments();
  ASSERT_EQ(journal::timeText(kSent), "11/14/23 22:13:20")
      << "the page shows the one time formatter's text";

  rig.tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Print Mail(s)...", "Print Attachment(s)..."}));
  EXPECT_TRUE(rig.boxes.shown.empty());
  expectCompleted(mail);
  EXPECT_EQ(rig.state.CurAttachments, mail.attachments_);
  EXPECT_EQ(rig.state.CurAttachment, mail.attachments_->items.back())
      << "left at the last attachment";
  EXPECT_FALSE(rig.completion->scanFailure().has_value());
  EXPECT_FALSE(rig.completion->done(mail, journal::Handler::Print))
      << "a completed mail leaves the journal";
}

TEST_F(MailPageTest, WithoutAttachmentsTheListIsTheHeadingAndItsEmptyLine) {
  FakeMailItem& mail = rig.mail();

  rig.tick();

  EXPECT_EQ(lastOperations(printer, 7),
            (Texts{"bold on", "underline on", "printLine 'Attachment(s) :'", "endLine", "bold off",
                   "underline off", "endDoc"}));
  EXPECT_EQ(documentsEnded(printer), 1);
  expectCompleted(mail);
  EXPECT_EQ(rig.window.status_.text(), "Print Attachment(s)...");
}

TEST_F(MailPageTest, NumbersHaveNothingBeforeThemAlsoFromTheTenthOn) {
  FakeMailItem& mail = rig.mail();
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j.txt"})
    mail.attachments_->add(name, "");

  rig.tick();

  EXPECT_EQ(lastOperations(printer, 5), (Texts{"print '9'", "printLine '°) i'", "print '10'",
                                               "printLine '°) j.txt'", "endDoc"}));
}

TEST_F(MailPageTest, MissingSenderAndDateLeaveTheirValuesEmpty) {
  FakeMailItem& mail = rig.mail();
  mail.sender_.reset();
  mail.timeSent_.reset();

  rig.tick();

  const Texts& ops = printer.operations();
  EXPECT_EQ(Texts(ops.begin() + 8, ops.begin() + 20),
            (Texts{"print 'From :'", "bold off", "underline off", "column 13", "printLine ''",
                   "bold on", "underline on", "print 'Sent :'", "bold off", "underline off",
                   "column 13", "printLine ''"}));
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.window.shown().from, "");
}

struct Refusal {
  const char* name;
  Status status;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class RefusedPage : public MailPageTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPage, LeavesTheMailUnreadWithTheReasonAndIsPrintedOnceWhenAccepted) {
  const bool permanent = GetParam().status == Status::Permanent;
  const std::string reason = "print: Trevasse mail: the queue refused the job";
  FakeMailItem& mail = mailWithThreeAttachments();
  printer.refuseJobs({GetParam().status, 0, reason});

  rig.tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  expectUnreadAndNotShown(mail);
  EXPECT_EQ(rig.completion->scanFailure(), reason);
  EXPECT_TRUE(rig.completion->failedInThisScan(mail)) << "forwarding waits for the next tick";

  printer.acceptJobs();
  printer.clear();
  if (permanent) {
    // Refused for good: not tried again in this run, tried once more after a restart.
    rig.tick();
    EXPECT_TRUE(printer.operations().empty());
    expectUnreadAndNotShown(mail);
    rig.restart();
  }
  rig.tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage) << "one whole page, printed once";
  expectCompleted(mail);
  EXPECT_FALSE(rig.completion->scanFailure().has_value());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedPage,
                         ::testing::Values(Refusal{"Transient", Status::Transient},
                                           Refusal{"Permanent", Status::Permanent}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MailPageTest, APageAcceptedBeforeARestartIsNotPrintedAgainAndTheMailIsCompleted) {
  FakeMailItem& mail = mailWithThreeAttachments();
  // The program ended after the print system took the page, before the mail
  // was marked read.
  ASSERT_EQ(rig.journal->recordDone(mail.identity_, journal::stepOf(journal::Handler::Print)), "");
  rig.restart();

  rig.tick();

  EXPECT_TRUE(printer.operations().empty());
  expectCompleted(mail);
}

TEST_F(MailPageTest, WhileForwardingIsOutstandingTheAcceptedPageIsNotPrintedAgain) {
  rig.window.options(true, true, true);
  FakeMailItem& mail = mailWithThreeAttachments();

  rig.tick();
  EXPECT_EQ(documentsEnded(printer), 1);
  expectUnreadAndNotShown(mail);  // the copy has not been stored yet

  rig.tick();
  EXPECT_EQ(documentsEnded(printer), 1);
  expectUnreadAndNotShown(mail);

  EXPECT_TRUE(
      rig.completion->handlerDone(mail, journal::MessageKind::Mail, journal::Handler::Forward));
  expectCompleted(mail);
  EXPECT_EQ(documentsEnded(printer), 1);
}

struct Fatal {
  const char* name;
  bool collectionMissing;  // otherwise the second of three attachments is
  const char* text;
  Texts lastOperations;
  Texts statusTexts;
};

std::ostream& operator<<(std::ostream& out, const Fatal& fatal) { return out << fatal.name; }

class FatalBox : public MailPageTest, public ::testing::WithParamInterface<Fatal> {};

TEST_P(FatalBox, StopsThePrintoutWhereTheListCannotGoOn) {
  const Fatal& c = GetParam();
  FakeMailItem& mail = rig.mail();
  if (c.collectionMissing) {
    mail.attachments_.reset();
  } else {
    mail.attachments_->add("a.pdf", "");
    mail.attachments_->items.push_back(nullptr);
    mail.attachments_->add("c.pdf", "");
  }

  EXPECT_THROW(rig.tick(), FatalEnd);

  EXPECT_EQ(rig.boxes.fatalTexts, Texts{c.text});
  EXPECT_EQ(rig.boxes.shown, Texts{c.text});
  EXPECT_EQ(lastOperations(printer, c.lastOperations.size()), c.lastOperations)
      << "nothing after the box";
  EXPECT_EQ(documentsEnded(printer), 0);
  EXPECT_EQ(rig.window.status_.texts, c.statusTexts);
  expectUnreadAndNotShown(mail);
  EXPECT_FALSE(rig.completion->done(mail, journal::Handler::Print));
  EXPECT_EQ(rig.state.CurAttachment, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, FatalBox,
    ::testing::Values(Fatal{"NoAttachmentCollection",
                            true,
                            "Cant access the attachment of the Mail",
                            {"printLine 'Attachment(s) :'", "endLine", "bold off", "underline off"},
                            {"Print Mail(s)..."}},
                      Fatal{"SecondAttachmentMissing",
                            false,
                            "Cant access one of the Mail attachment",
                            {"underline off", "print '1'", "printLine '°) a.pdf'"},
                            {"Print Mail(s)...", "Print Attachment(s)..."}}),
    [](const auto& test) { return std::string(test.param.name); });

// An attachment whose name the mail store fails to deliver.
class UnreadableAttachment : public FakeAttachment {
 public:
  [[nodiscard]] std::string name() const override {
    throw model::MessagingError("mail: mail-1: connection lost");
  }
};

TEST_F(MailPageTest, AFailingMailStoreLeavesNoHalfPageForTheNextMail) {
  FakeMailItem& mail = rig.mail();
  mail.attachments_->items.push_back(std::make_shared<UnreadableAttachment>());

  EXPECT_THROW(rig.tick(), model::MessagingError);
  EXPECT_TRUE(printer.operations().empty())
      << "nothing may go to the printer before the content is read";
  expectUnreadAndNotShown(mail);

  FakeMailItem& next = mailWithThreeAttachments();
  rig.tick();
  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  expectCompleted(next);
}

}  // namespace
}  // namespace trevasse::testing
