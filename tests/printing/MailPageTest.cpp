#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/TimeText.h"
#include "support/FakeLinePrinter.h"
#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

using Texts = std::vector<std::string>;

// The whole printout of the rig's mail with three attachments, within the
// default limit of ten sheets of the fake's 60 rows: nine rows are taken when
// the body begins, and ten are kept for the end of the page (the mark of a
// cut body, the empty line, the heading, its empty line and two rows for
// each attachment).
// clang-format off
const Texts kThreeAttachmentPage = {
    "endLine",
    "font Arial", "size 16", "underline on", "bold on",
    "printLine 'Trevasse (v2.0.0)'",
    "size 12", "endLine",
    "print 'From :'", "bold off", "underline off", "column 13", "printLine 'Ann Example' within 3 rows",
    "bold on", "underline on",
    "print 'Sent :'", "bold off", "underline off", "column 13", "printLine '11/14/23 22:13:20' within 3 rows",
    "bold on", "underline on",
    "print 'Subject :'", "bold off", "underline off", "column 13", "printLine 'Quarterly figures' within 3 rows",
    "endLine", "bold on", "underline on",
    "printLine 'Text :'", "endLine",
    "bold off", "underline off",
    "printLine 'Dear all,\\nplease find the figures attached.\\n\\nRegards, Ann' within 581 rows", "endLine",
    "bold on", "underline on",
    "printLine 'Attachment(s) :'", "endLine",
    "bold off", "underline off",
    "print '1'", "printLine '°) figures.xlsx' within 2 rows",
    "print '2'", "printLine '°) offer.doc' within 2 rows",
    "print '3'", "printLine '°) notes.txt' within 2 rows",
    "endDoc",
};

// The same page without a limit (MailPages=0): nothing is measured or cut.
const Texts kUnlimitedThreeAttachmentPage = {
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
  // A new unread mail: the one the next tick prints.
  FakeMailItem& newMail() {
    current = rig.mail();
    return *current;
  }
  // One tick's worth of the printout, on the newest mail.
  void tick() { rig.printMail(*current); }

  FakeMailItem& mailWithThreeAttachments() {
    FakeMailItem& mail = newMail();
    mail.attachments_->add("figures.xlsx", "");
    mail.attachments_->add("offer.doc", "");
    mail.attachments_->add("notes.txt", "");
    return mail;
  }

  // Unread and not completed. The fields show the mail only when a step of
  // it failed for good, so that the person at the station sees which mail
  // it is.
  void expectUnread(const FakeMailItem& mail, bool failedForGood = false) {
    EXPECT_TRUE(mail.unread_);
    EXPECT_EQ(mail.updates, 0);
    EXPECT_EQ(rig.window.shown().from, failedForGood ? "Ann Example" : "");
    EXPECT_EQ(rig.window.shown().type, failedForGood ? "Mail" : "");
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
  HandlerRig rig{printer};
  std::shared_ptr<FakeMailItem> current;
};

TEST_F(MailPageTest, ThreeAttachmentsMakeExactlyThisPrintoutAndTheMailIsCompleted) {
  FakeMailItem& mail = mailWithThreeAttachments();
  ASSERT_EQ(platform::timeText(kSent), "11/14/23 22:13:20")
      << "the page shows the one time formatter's text";

  tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Print Mail(s)...", "Print Attachment(s)..."}));
  EXPECT_TRUE(rig.boxes.shown.empty());
  expectCompleted(mail);
  EXPECT_FALSE(rig.completion->scanFailure().has_value());
  EXPECT_FALSE(rig.completion->done(mail, handling::Handler::Print))
      << "a completed mail leaves the journal";
}

TEST_F(MailPageTest, WithoutALimitOfSheetsNothingIsMeasuredOrCut) {
  rig.config.mailPages.sheets = 0;
  FakeMailItem& mail = mailWithThreeAttachments();

  tick();

  EXPECT_EQ(printer.operations(), kUnlimitedThreeAttachmentPage);
  expectCompleted(mail);
}

// As the fake writes an item down: line breaks as \\n.
std::string escapedLines(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string numberedLines(std::size_t count) {
  std::string text;
  for (std::size_t i = 1; i <= count; ++i) text += (i > 1 ? "\n" : "") + std::to_string(i);
  return text;
}

// One sheet of 60 rows: nine are taken when the body begins, four kept for
// the end of a page without attachments, so the body has 47.
TEST_F(MailPageTest, ABodyLongerThanTheSheetsAllowIsCutWithACountOfTheLinesLeftOut) {
  rig.config.mailPages.sheets = 1;
  FakeMailItem& mail = newMail();
  mail.text_ = numberedLines(47 + 3812);

  tick();

  EXPECT_EQ(lastOperations(printer, 10),
            (Texts{"printLine '" + escapedLines(mail.text_) + "' within 47 rows",
                   "printLine '\u2026 3,812 more lines not printed'", "endLine", "bold on",
                   "underline on", "printLine 'Attachment(s) :'", "endLine", "bold off",
                   "underline off", "endDoc"}));
  EXPECT_LE(printer.rowsOfLastDocument(), 60U);
  expectCompleted(mail);
}

TEST_F(MailPageTest, ALongListEndsWithACountOfTheAttachmentsLeftOut) {
  rig.config.mailPages.sheets = 2;
  FakeMailItem& mail = newMail();
  for (int i = 1; i <= 2000; ++i) mail.attachments_->add("scan-" + std::to_string(i) + ".pdf", "");

  tick();

  // 120 rows: 16 before the list, one for each name (the fake's names take
  // one row of the two they may), and one kept free for the count.
  EXPECT_EQ(lastOperations(printer, 4),
            (Texts{"print '102'", "printLine '°) scan-102.pdf' within 2 rows",
                   "printLine '\u2026 and 1,898 more attachments'", "endDoc"}));
  EXPECT_LE(printer.rowsOfLastDocument(), 120U);
  expectCompleted(mail);
}

TEST_F(MailPageTest, AHeaderValueTakesAFewRowsAtMostAndSaysHowManyItLeftOut) {
  FakeMailItem& mail = newMail();
  mail.subj = numberedLines(9);

  tick();

  const Texts& ops = printer.operations();
  const auto subject = std::find(ops.begin(), ops.end(), "print 'Subject :'");
  ASSERT_NE(subject, ops.end());
  EXPECT_EQ(Texts(subject, subject + 7),
            (Texts{"print 'Subject :'", "bold off", "underline off", "column 13",
                   "printLine '" + escapedLines(mail.subj) + "' within 3 rows", "column 13",
                   "printLine '\u2026 6 more lines not printed'"}));
}

TEST_F(MailPageTest, WithoutAttachmentsTheListIsTheHeadingAndItsEmptyLine) {
  FakeMailItem& mail = newMail();

  tick();

  EXPECT_EQ(lastOperations(printer, 7),
            (Texts{"bold on", "underline on", "printLine 'Attachment(s) :'", "endLine", "bold off",
                   "underline off", "endDoc"}));
  EXPECT_EQ(documentsEnded(printer), 1);
  expectCompleted(mail);
  EXPECT_EQ(rig.window.status_.text(), "Print Attachment(s)...");
}

TEST_F(MailPageTest, NumbersHaveNothingBeforeThemAlsoFromTheTenthOn) {
  FakeMailItem& mail = newMail();
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j.txt"})
    mail.attachments_->add(name, "");

  tick();

  EXPECT_EQ(lastOperations(printer, 5),
            (Texts{"print '9'", "printLine '°) i' within 2 rows", "print '10'",
                   "printLine '°) j.txt' within 2 rows", "endDoc"}));
}

// An attachment without a name is listed by what its bytes are and how many
// there are, so that the list still tells the attachments apart; a named one
// is listed by its name alone, whatever it holds.
TEST_F(MailPageTest, UnnamedAttachmentsAreListedByTheirTypeAndSize) {
  struct Listed {
    const char* name;
    const char* mimeType;
    std::uint64_t size;
    const char* line;
  };
  const Listed listed[] = {
      {"figures.xlsx", "application/octet-stream", 20'000, "°) figures.xlsx"},
      {"", "image/png", 12 * 1024, "°) (unnamed, image/png, 12 KB)"},
      {"", "application/pdf", 1'258'291, "°) (unnamed, application/pdf, 1.2 MB)"},
      {"scan.tif", "image/tiff", 5'000'000, "°) scan.tif"},
      {"", "application/octet-stream", 0, "°) (unnamed, application/octet-stream, 0 bytes)"},
      {"", "text/plain", 1, "°) (unnamed, text/plain, 1 byte)"},
      {"", "text/plain", 1023, "°) (unnamed, text/plain, 1,023 bytes)"},
      {"", "image/jpeg", 1024, "°) (unnamed, image/jpeg, 1.0 KB)"},
      // Rounded, a value that reaches the next step or unit is written there.
      {"", "image/jpeg", 10 * 1024 - 1, "°) (unnamed, image/jpeg, 10 KB)"},
      {"", "image/tiff", 1024 * 1024 - 1, "°) (unnamed, image/tiff, 1.0 MB)"},
      {"", "image/tiff", 300 * 1024 * 1024, "°) (unnamed, image/tiff, 300 MB)"},
      {"", "application/pdf", std::uint64_t{5} << 30, "°) (unnamed, application/pdf, 5.0 GB)"},
      {"", "application/pdf", std::uint64_t{1} << 50,
       "°) (unnamed, application/pdf, 1,048,576 GB)"},
  };
  rig.config.mailPages.sheets = 0;
  FakeMailItem& mail = newMail();
  for (const Listed& entry : listed) {
    const auto attachment = mail.attachments_->add(entry.name, "");
    attachment->mimeType_ = entry.mimeType;
    attachment->size_ = entry.size;
  }

  tick();

  Texts expected;
  for (std::size_t i = 0; i < std::size(listed); ++i) {
    expected.push_back("print '" + std::to_string(i + 1) + "'");
    expected.push_back("printLine '" + std::string(listed[i].line) + "'");
  }
  expected.emplace_back("endDoc");
  EXPECT_EQ(lastOperations(printer, expected.size()), expected);
  expectCompleted(mail);
}

// An attachment that cannot tell its size is listed by its type alone.
class SizelessAttachment : public FakeAttachment {
 public:
  [[nodiscard]] std::optional<std::uint64_t> size() const override { return std::nullopt; }
};

TEST_F(MailPageTest, AnUnnamedAttachmentOfUnknownSizeIsListedByItsType) {
  FakeMailItem& mail = newMail();
  const auto attachment = std::make_shared<SizelessAttachment>();
  attachment->mimeType_ = "image/gif";
  mail.attachments_->items.push_back(attachment);

  tick();

  EXPECT_EQ(lastOperations(printer, 3),
            (Texts{"print '1'", "printLine '°) (unnamed, image/gif)' within 2 rows", "endDoc"}));
}

TEST_F(MailPageTest, MissingSenderAndDateLeaveTheirValuesEmpty) {
  FakeMailItem& mail = newMail();
  mail.sender_.reset();
  mail.timeSent_.reset();

  tick();

  const Texts& ops = printer.operations();
  EXPECT_EQ(Texts(ops.begin() + 8, ops.begin() + 20),
            (Texts{"print 'From :'", "bold off", "underline off", "column 13",
                   "printLine '' within 3 rows", "bold on", "underline on", "print 'Sent :'",
                   "bold off", "underline off", "column 13", "printLine '' within 3 rows"}));
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.window.shown().from, "");
}

// A date the page cannot show as a time (a year outside the two-digit
// century) is printed as its sender wrote it, on the page and in the
// window alike.
TEST_F(MailPageTest, ADateThePageCannotShowIsPrintedAsWritten) {
  FakeMailItem& mail = newMail();
  mail.timeSent_.reset();
  mail.timeSentAsWritten_ = "Tue, 4 Nov 3609 23:47:15 +0000";

  tick();

  const Texts& ops = printer.operations();
  EXPECT_EQ(Texts(ops.begin() + 15, ops.begin() + 20),
            (Texts{"print 'Sent :'", "bold off", "underline off", "column 13",
                   "printLine 'Tue, 4 Nov 3609 23:47:15 +0000' within 3 rows"}));
  EXPECT_EQ(rig.window.shown().sent, "Tue, 4 Nov 3609 23:47:15 +0000");
}

struct Refusal {
  const char* name{};
  bool permanent{};
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class RefusedPage : public MailPageTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPage, LeavesTheMailUnreadWithTheReasonAndIsPrintedOnceWhenAccepted) {
  const bool permanent = GetParam().permanent;
  const std::string reason = "print: Trevasse mail: the queue refused the job";
  FakeMailItem& mail = mailWithThreeAttachments();
  printer.refuseJobs(base::Outcome::failure(reason, permanent));

  tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  expectUnread(mail, permanent);
  EXPECT_EQ(rig.completion->scanFailure(), reason);

  printer.acceptJobs();
  printer.clear();
  if (permanent) {
    // Refused for good: not tried again in this run, tried once more after a restart.
    tick();
    EXPECT_TRUE(printer.operations().empty());
    expectUnread(mail, permanent);
    rig.restart();
  }
  tick();

  EXPECT_EQ(printer.operations(), kThreeAttachmentPage) << "one whole page, printed once";
  expectCompleted(mail);
  EXPECT_FALSE(rig.completion->scanFailure().has_value());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedPage,
                         ::testing::Values(Refusal{.name = "Transient", .permanent = false},
                                           Refusal{.name = "Permanent", .permanent = true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MailPageTest, APageAcceptedBeforeARestartIsNotPrintedAgainAndTheMailIsCompleted) {
  FakeMailItem& mail = mailWithThreeAttachments();
  // The program ended after the print system took the page, before the mail
  // was marked read.
  ASSERT_TRUE(
      rig.journal->recordDone(mail.identity_, handling::stepOf(handling::Handler::Print)).ok());
  rig.restart();

  tick();

  EXPECT_TRUE(printer.operations().empty());
  expectCompleted(mail);
}

TEST_F(MailPageTest, WhileForwardingIsOutstandingTheAcceptedPageIsNotPrintedAgain) {
  rig.window.options(true, true, true);
  FakeMailItem& mail = mailWithThreeAttachments();

  tick();
  EXPECT_EQ(documentsEnded(printer), 1);
  expectUnread(mail);  // the copy has not been stored yet

  tick();
  EXPECT_EQ(documentsEnded(printer), 1);
  expectUnread(mail);

  EXPECT_TRUE(
      rig.completion->handlerDone(mail, handling::MessageKind::Mail, handling::Handler::Forward));
  expectCompleted(mail);
  EXPECT_EQ(documentsEnded(printer), 1);
}

struct Unavailable {
  const char* name{};
  bool collectionMissing{};  // otherwise the second of three attachments is
  const char* reason{};
};

std::ostream& operator<<(std::ostream& out, const Unavailable& c) { return out << c.name; }

class UnavailableAttachments : public MailPageTest,
                               public ::testing::WithParamInterface<Unavailable> {};

// The page cannot list what the mail store does not give: the mail keeps its
// place for a person to look at, and the station goes on, with no box that
// nobody would answer.
TEST_P(UnavailableAttachments, FailThePrintStepForGoodBeforeAnythingIsPrinted) {
  const Unavailable& c = GetParam();
  FakeMailItem& mail = newMail();
  if (c.collectionMissing) {
    mail.attachments_.reset();
  } else {
    mail.attachments_->add("a.pdf", "");
    mail.attachments_->items.push_back(nullptr);
    mail.attachments_->add("c.pdf", "");
  }

  tick();

  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_TRUE(printer.operations().empty()) << "no half page may wait in the printer";
  EXPECT_EQ(rig.completion->scanFailure(), c.reason);
  expectUnread(mail, true);

  // Not tried again in this run; a restart tries once more.
  tick();
  EXPECT_FALSE(rig.completion->scanFailure().has_value());
  rig.restart();
  tick();
  EXPECT_EQ(rig.completion->scanFailure(), c.reason);
  EXPECT_TRUE(printer.operations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Store, UnavailableAttachments,
    ::testing::Values(Unavailable{.name = "NoAttachmentCollection",
                                  .collectionMissing = true,
                                  .reason = "Cant access the attachment of the Mail"},
                      Unavailable{.name = "SecondAttachmentMissing",
                                  .collectionMissing = false,
                                  .reason = "Cant access one of the Mail attachment"}),
    [](const auto& test) { return std::string(test.param.name); });

// An attachment whose name the mail store fails to deliver.
class UnreadableAttachment : public FakeAttachment {
 public:
  [[nodiscard]] std::string name() const override {
    throw model::MessagingError("mail: mail-1: connection lost");
  }
};

TEST_F(MailPageTest, AFailingMailStoreLeavesNoHalfPageForTheNextMail) {
  FakeMailItem& mail = newMail();
  mail.attachments_->items.push_back(std::make_shared<UnreadableAttachment>());

  EXPECT_THROW(tick(), model::MessagingError);
  EXPECT_TRUE(printer.operations().empty())
      << "nothing may go to the printer before the content is read";
  expectUnread(mail);

  FakeMailItem& next = mailWithThreeAttachments();
  tick();
  EXPECT_EQ(printer.operations(), kThreeAttachmentPage);
  expectCompleted(next);
}

}  // namespace
}  // namespace trevasse::testing
