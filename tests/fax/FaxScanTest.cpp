/*
 * Checks which messages Scan takes for faxes and what becomes of them. A test sets the window
 * options and one message on a FaxRig, calls Scan with a rule and its parameter, then reads what
 * the rig's fakes recorded. Recognition varies the rule with only printing switched on, Handling
 * keeps the rule and varies the options, and the single tests cover early stopping, a missing
 * recipient collection and steps that fail. The completion record carries finished steps from one
 * scan to the next, so a printed fax can wait for forwarding without being printed twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fax/FaxRig.h"

namespace trevasse::testing {
namespace {

// Reads the print step from the status texts instead of the printer's jobs, so it also works for a
// fax without attachments. Forwarding code writes the same text, so the sign holds only where
// forwarding is off or faked.
bool printed(const FaxRig& rig) {
  const auto& texts = rig.window.status_.texts;
  return std::count(texts.begin(), texts.end(), "Set Attachments...") > 0;
}

using Types = std::vector<std::string>;

// The method picks what param is compared with: EMAIL looks at the recipients' address types,
// DOCUMENTTYPE at messageType. Letter case is ignored in both, but blanks count: " EMAIL" is an
// unknown method, answered by one box and False.
struct RecognitionCase {
  // Becomes the test's name suffix, so gtest requires it to be unique in the suite and made of
  // letters, digits and underscores.
  const char* name;
  std::string method;
  std::string param;
  std::optional<std::vector<std::string>> recipientTypes;  // nothing: no collection at all
  std::string messageType;
  bool recognised;
  std::vector<std::string> boxes;
};

// gtest prints a failing parameter through this; without it the report would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const RecognitionCase& c) { return out << c.name; }

class Recognition : public ::testing::TestWithParam<RecognitionCase> {};

// Printing is on and forwarding off, so a recognised fax is printed (it has no
// attachments) and reported True; anything else is left alone.
TEST_P(Recognition, AppliesTheRule) {
  const RecognitionCase& c = GetParam();
  FaxRig rig;
  rig.window.options(true, false, false);
  FakeMailItem& message = rig.message();
  message.type_ = c.messageType;
  // nullopt becomes a null collection, while Types{} becomes a collection with nothing in it.
  // Under EMAIL the two differ: the empty one is just no match, the null one is fatal.
  message.recipients_ =
      c.recipientTypes ? FakeRecipientCollection::withTypes(*c.recipientTypes) : nullptr;

  rig.completion->beginScan();
  // Result, print text and read mark can share one flag because printing is the only step switched
  // on: once it is done the message is complete.
  EXPECT_EQ(rig.fax->Scan(c.method, c.param), c.recognised);
  EXPECT_EQ(printed(rig), c.recognised);
  EXPECT_EQ(message.storedAsRead(), c.recognised);
  // An unknown method is reported in an ordinary box and Scan still returns, so the fatal list
  // must stay empty in these cases.
  EXPECT_EQ(rig.boxes.shown, c.boxes);
  EXPECT_TRUE(rig.boxes.fatalTexts.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rules, Recognition,
    ::testing::Values(
        RecognitionCase{"EmailMatchesAnAddressType", "EMAIL", "FAX", Types{"SMTP", "FAX"}, "IPM.Note", true, {}},
        RecognitionCase{"RuleNameInLowerCase", "email", "FAX", Types{"FAX"}, "IPM.Note", true, {}},
        RecognitionCase{"RuleNameInMixedCase", "DocumentType", "IPM.Note.Fax", Types{}, "IPM.Note.Fax", true, {}},
        RecognitionCase{"ParamInOtherLetterCase", "EMAIL", "fax", Types{"Fax"}, "IPM.Note", true, {}},
        RecognitionCase{"NoRecipientMatches", "EMAIL", "FAX", Types{"SMTP", "X400"}, "IPM.Note.Fax", false, {}},
        RecognitionCase{"NoRecipientsAtAll", "EMAIL", "FAX", Types{}, "IPM.Note", false, {}},
        RecognitionCase{"DocumentTypeIgnoresLetterCase", "DOCUMENTTYPE", "ipm.note.fax", Types{}, "IPM.Note.Fax", true, {}},
        // Under DOCUMENTTYPE the recipients are never looked at: a missing
        // collection is no failure there.
        RecognitionCase{"DocumentTypeNeedsNoRecipients", "DOCUMENTTYPE", "IPM.Note.Fax", std::nullopt, "IPM.Note.Fax",
                        true, {}},
        RecognitionCase{"DocumentTypeDiffers", "DOCUMENTTYPE", "IPM.Note.Fax", Types{"FAX"}, "IPM.Note", false, {}},
        RecognitionCase{"LeadingBlankIsUnknown", " EMAIL", "FAX", Types{"FAX"}, "IPM.Note", false,
                        {"The Methode for scan is invalid"}},
        RecognitionCase{"TrailingBlankIsUnknown", "DOCUMENTTYPE ", "IPM.Note", Types{"FAX"}, "IPM.Note", false,
                        {"The Methode for scan is invalid"}},
        RecognitionCase{"EmptyMethodIsUnknown", "", "FAX", Types{"FAX"}, "IPM.Note", false,
                        {"The Methode for scan is invalid"}}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST(FaxScan, StopsAtTheFirstMatchingRecipient) {
  FaxRig rig;
  // The third option turns forwarding on and the omitted fourth leaves it enabled, as the Fax
  // entry expected from the forwarder below shows.
  rig.window.options(true, false, true);
  FakeMailItem& message = rig.message();
  message.recipients_ = FakeRecipientCollection::withTypes({"SMTP", "FAX", "FAX"});

  rig.completion->beginScan();
  EXPECT_TRUE(rig.fax->Scan("EMAIL", "FAX"));

  const auto& recipients = message.recipients_->items;
  // SMTP is read and does not match, the first FAX is read and matches, so the second FAX keeps a
  // count of 0.
  EXPECT_EQ(recipients[0]->addressEntryReads, 1);
  EXPECT_EQ(recipients[1]->addressEntryReads, 1);
  EXPECT_EQ(recipients[2]->addressEntryReads, 0) << "the third recipient must not be examined";
  const auto& texts = rig.window.status_.texts;
  // Two recipients would match, yet the fax is printed and forwarded once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Set Attachments..."), 1);
  EXPECT_EQ(rig.forwarder.kinds, std::vector<journal::MessageKind>{journal::MessageKind::Fax});
}

TEST(FaxScan, MissingRecipientCollectionEndsTheProgram) {
  FaxRig rig;
  rig.window.options(true, false, false);
  rig.message().recipients_ = nullptr;

  // The fatal box surfaces here as an exception, which lets the test go on and look at what was
  // recorded before the end.
  EXPECT_THROW(rig.fax->Scan("EMAIL", "FAX"), FatalEnd);
  EXPECT_EQ(rig.boxes.fatalTexts, std::vector<std::string>{"No Recipients collection for this message"});
  EXPECT_TRUE(rig.printer.jobs.empty());
}

// One row of the option table. The result and the read mark are expected separately because they
// can differ: a forwarder that returns false makes Scan return False, yet the fax is complete and
// marked read.
struct HandlingCase {
  const char* name;
  bool print;
  bool forwardChecked;
  bool forwardEnabled;
  bool forwarderResult;
  bool expectPrint;
  bool expectForward;
  bool expectResult;
  bool expectRead;
};

std::ostream& operator<<(std::ostream& out, const HandlingCase& c) { return out << c.name; }

class Handling : public ::testing::TestWithParam<HandlingCase> {};

TEST_P(Handling, PrintsThenForwardsAsTheOptionsSay) {
  const HandlingCase& c = GetParam();
  FaxRig rig;
  // Forwarding needs the option both checked and enabled. Checked but not enabled, with printing
  // on, the fax is printed only and is still complete; with printing off as well, nothing happens
  // to it.
  rig.window.options(c.print, false, c.forwardChecked, c.forwardEnabled);
  rig.forwarder.result = c.forwarderResult;
  FakeMailItem& message = rig.message();
  // The single attachment gives the printer exactly one job, so the job count can stand for the
  // print step.
  message.attachments_->add("page.tif", "II*");

  rig.completion->beginScan();
  // When both steps run, the forwarder's value is the one returned: print on and a forwarder
  // answering false give False.
  EXPECT_EQ(rig.fax->Scan("DOCUMENTTYPE", "IPM.Note.Fax"), c.expectResult);
  EXPECT_EQ(rig.printer.jobs.size(), c.expectPrint ? 1U : 0U);
  EXPECT_EQ(rig.forwarder.kinds.size(), c.expectForward ? 1U : 0U);
  EXPECT_EQ(message.storedAsRead(), c.expectRead);
  EXPECT_EQ(rig.window.shown().type, c.expectRead ? "Fax" : "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, Handling,
    ::testing::Values(
        // name, print, forward checked, enabled, forwarder's result -> print, forward, result, read
        HandlingCase{"NeitherOn", false, false, true, true, false, false, false, false},
        HandlingCase{"PrintOnly", true, false, true, true, true, false, true, true},
        HandlingCase{"ForwardOnly", false, true, true, true, false, true, true, true},
        HandlingCase{"ForwardOnlyItsResultCounts", false, true, true, false, false, true, false, true},
        HandlingCase{"BothTheForwardResultReplacesThePrintResult", true, true, true, false, true, true, false, true},
        HandlingCase{"Both", true, true, true, true, true, true, true, true},
        HandlingCase{"ForwardCheckedButNotEnabled", true, true, false, true, true, false, true, true},
        HandlingCase{"ForwardCheckedNotEnabledPrintOff", false, true, false, true, false, false, false, false}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST(FaxScan, PrintedButNotYetForwardedStaysUnread) {
  FaxRig rig;
  rig.window.options(true, false, true);
  // A failure text in the fake stands for a forward step that did not finish, which is different
  // from a forwarder that finishes and returns false.
  rig.forwarder.failure = "forward: Order 17: smtp: server down";
  FakeMailItem& message = rig.message();
  message.attachments_->add("page.tif", "II*");

  rig.completion->beginScan();
  // Recognition decides the result here, not success: the fax stays with the fax branch although
  // one of its steps is still open.
  EXPECT_TRUE(rig.fax->Scan("DOCUMENTTYPE", "IPM.Note.Fax"));
  EXPECT_EQ(rig.printer.jobs.size(), 1U);
  EXPECT_FALSE(message.storedAsRead());
  EXPECT_EQ(rig.completion->scanFailure(), "forward: Order 17: smtp: server down");

  // Once the copy can be stored, the fax is complete, and nothing is printed again.
  rig.forwarder.failure.clear();
  rig.completion->beginScan();
  EXPECT_TRUE(rig.fax->Scan("DOCUMENTTYPE", "IPM.Note.Fax"));
  // Still one job after two scans, because the finished print step was remembered and only the
  // forward step ran again.
  EXPECT_EQ(rig.printer.jobs.size(), 1U);
  EXPECT_TRUE(message.storedAsRead());
}

TEST(FaxScan, ForwardingWaitsWhilePrintingFails) {
  FaxRig rig;
  rig.window.options(true, false, true);
  rig.printer.answer = FakeFilePrinter::Status::Transient;
  FakeMailItem& message = rig.message();
  message.attachments_->add("page.tif", "II*");

  rig.completion->beginScan();
  EXPECT_TRUE(rig.fax->Scan("DOCUMENTTYPE", "IPM.Note.Fax"))
      << "a recognised fax never falls to the mail branch";
  // Printing comes first, and a print failure that may pass holds back the forward step, so the
  // fax stays unread with both steps open.
  EXPECT_TRUE(rig.forwarder.kinds.empty());
  EXPECT_FALSE(message.storedAsRead());
}

}  // namespace
}  // namespace trevasse::testing
