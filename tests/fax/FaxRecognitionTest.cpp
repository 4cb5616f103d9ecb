/*
 * Checks the rule that decides whether a message is a fax. Under EMAIL the parameter is compared
 * with the address types of the recipients, under DOCUMENTTYPE with the type of the message, and
 * another method is reported in a box and recognises nothing. A table of cases runs through one
 * parameterised test, which builds a fake message from each case and compares both the answer and
 * the boxes. Separate tests cover what the table cannot show: how many recipients are read, very
 * long recipient lists, and a missing collection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fax/FaxRecognition.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"

namespace trevasse::testing {
namespace {

using Types = std::vector<std::string>;

// The defaults let a case name just the fields that matter to it. Designated initialisers must
// follow the order of declaration, so moving a field here means reordering the cases as well.
struct RecognitionCase {
  const char* name{};
  std::string method{};
  std::string param{};
  std::optional<Types> recipientTypes{};  // nothing: no collection at all
  std::string messageType = "IPM.Note";
  bool recognised{};
  // The box texts expected in their order; left empty, it demands that no box appears.
  std::vector<std::string> boxes{};
};

// Lets googletest show the case by its name when a check fails.
std::ostream& operator<<(std::ostream& out, const RecognitionCase& c) { return out << c.name; }

class Recognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(Recognition, AppliesTheRule) {
  const RecognitionCase& c = GetParam();
  FakeMessageBoxes boxes;
  FakeMailItem message;
  message.type_ = c.messageType;
  // An empty list still makes a collection, one without recipients, while nothing makes a null
  // pointer. The rule treats the two differently under EMAIL.
  message.recipients_ =
      c.recipientTypes ? FakeRecipientCollection::withTypes(*c.recipientTypes) : nullptr;

  EXPECT_EQ(fax::isFax({.method = c.method, .param = c.param}, message, boxes), c.recognised);
  // Compared in every case, so a message that is merely no fax must stay silent.
  EXPECT_EQ(boxes.shown, c.boxes);
  // The method stands in the reason exactly as configured. For " EMAIL" the text has a blank after
  // the equals sign, which lets a person see why the value was not accepted.
  if (!c.boxes.empty()) {
    // The box names the method it could not use.
    EXPECT_EQ(boxes.reasons, std::vector<std::string>{"[Scan] Method=" + c.method +
                                                      " is neither EMAIL nor DOCUMENTTYPE"});
  }
  // An unknown method is reported but must not end the program, which goes through this separate
  // list.
  EXPECT_TRUE(boxes.fatalTexts.empty());
}

// Defined ahead of the cases because they copy it. It holds one text: an unknown method brings up
// a single box.
const std::vector<std::string> kInvalid{"The Methode for scan is invalid"};

// The negative cases carry a bait for the other rule: NoRecipientMatches has a fax message type
// that EMAIL must ignore, and DocumentTypeDiffers has a FAX recipient that DOCUMENTTYPE must
// ignore. In the cases with a blank the parameter would match if the method were trimmed, as
// "IPM.Note" equals the default message type, so they prove that blanks count. Letter case is
// ignored in the method and in the parameter alike. The function at the end names each test after
// its case, so the names must be unique.
INSTANTIATE_TEST_SUITE_P(Rules, Recognition,
                         ::testing::Values(RecognitionCase{.name = "EmailMatchesAnAddressType",
                                                           .method = "EMAIL",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{"SMTP", "FAX"},
                                                           .recognised = true},
                                           RecognitionCase{.name = "RuleNameInLowerCase",
                                                           .method = "email",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{"FAX"},
                                                           .recognised = true},
                                           RecognitionCase{.name = "RuleNameInMixedCase",
                                                           .method = "DocumentType",
                                                           .param = "IPM.Note.Fax",
                                                           .recipientTypes = Types{},
                                                           .messageType = "IPM.Note.Fax",
                                                           .recognised = true},
                                           RecognitionCase{.name = "ParamInOtherLetterCase",
                                                           .method = "EMAIL",
                                                           .param = "fax",
                                                           .recipientTypes = Types{"Fax"},
                                                           .recognised = true},
                                           RecognitionCase{.name = "NoRecipientMatches",
                                                           .method = "EMAIL",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{"SMTP", "X400"},
                                                           .messageType = "IPM.Note.Fax",
                                                           .recognised = false},
                                           RecognitionCase{.name = "NoRecipientsAtAll",
                                                           .method = "EMAIL",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{},
                                                           .recognised = false},
                                           RecognitionCase{.name = "DocumentTypeIgnoresLetterCase",
                                                           .method = "DOCUMENTTYPE",
                                                           .param = "ipm.note.fax",
                                                           .recipientTypes = Types{},
                                                           .messageType = "IPM.Note.Fax",
                                                           .recognised = true},
                                           // Under DOCUMENTTYPE the recipients are never looked at:
                                           // a missing collection is no failure there.
                                           RecognitionCase{.name = "DocumentTypeNeedsNoRecipients",
                                                           .method = "DOCUMENTTYPE",
                                                           .param = "IPM.Note.Fax",
                                                           .recipientTypes = std::nullopt,
                                                           .messageType = "IPM.Note.Fax",
                                                           .recognised = true},
                                           RecognitionCase{.name = "DocumentTypeDiffers",
                                                           .method = "DOCUMENTTYPE",
                                                           .param = "IPM.Note.Fax",
                                                           .recipientTypes = Types{"FAX"},
                                                           .recognised = false},
                                           RecognitionCase{.name = "LeadingBlankIsUnknown",
                                                           .method = " EMAIL",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{"FAX"},
                                                           .recognised = false,
                                                           .boxes = kInvalid},
                                           RecognitionCase{.name = "TrailingBlankIsUnknown",
                                                           .method = "DOCUMENTTYPE ",
                                                           .param = "IPM.Note",
                                                           .recipientTypes = Types{"FAX"},
                                                           .recognised = false,
                                                           .boxes = kInvalid},
                                           RecognitionCase{.name = "EmptyMethodIsUnknown",
                                                           .method = "",
                                                           .param = "FAX",
                                                           .recipientTypes = Types{"FAX"},
                                                           .recognised = false,
                                                           .boxes = kInvalid}),
                         [](const auto& test) { return std::string(test.param.name); });

// The answer alone cannot show where the search ended, so the fake recipients count how often
// their address entry is read.
TEST(FaxRecognition, StopsAtTheFirstMatchingRecipient) {
  FakeMessageBoxes boxes;
  FakeMailItem message;
  // The second and the third both match. A search that ran on would give the same answer and be
  // noticed only by the count of the third.
  message.recipients_ = FakeRecipientCollection::withTypes({"SMTP", "FAX", "FAX"});

  EXPECT_TRUE(fax::isFax({.method = "EMAIL", .param = "FAX"}, message, boxes));

  const auto& recipients = message.recipients_->items;
  // Exactly one read is expected for each recipient examined, so fetching the address entry twice
  // would fail the test too.
  EXPECT_EQ(recipients[0]->addressEntryReads, 1);
  EXPECT_EQ(recipients[1]->addressEntryReads, 1);
  EXPECT_EQ(recipients[2]->addressEntryReads, 0) << "the third recipient must not be examined";
}

// More recipients than a 16-bit count holds: the fax address at the end is
// still found.
TEST(FaxRecognition, LooksAtRecipientsOfAnyNumber) {
  FakeMessageBoxes boxes;
  FakeMailItem message;
  // The round brackets make 40,000 copies of the text, more than the 32,767 a signed 16-bit count
  // can reach. The only match follows at index 40,000, which would wrap to -25,536 in such a
  // counter.
  Types types(40'000, "SMTP");
  types.push_back("FAX");
  message.recipients_ = FakeRecipientCollection::withTypes(types);

  EXPECT_TRUE(fax::isFax({.method = "EMAIL", .param = "FAX"}, message, boxes));
  // A single read of the last recipient shows that the match was really found there.
  EXPECT_EQ(message.recipients_->items.back()->addressEntryReads, 1);
}

// Only EMAIL needs the collection, so its absence is fatal here, whereas the same null pointer
// under DOCUMENTTYPE is passed over in the table above. An empty collection is no failure either
// and simply gives no match.
TEST(FaxRecognition, AMissingRecipientCollectionEndsTheProgram) {
  FakeMessageBoxes boxes;
  FakeMailItem message;
  message.recipients_ = nullptr;

  // The end of the program arrives as an exception in the test, which keeps the test process alive
  // and lets the recorded text be checked afterwards.
  EXPECT_THROW(fax::isFax({.method = "EMAIL", .param = "FAX"}, message, boxes), FatalEnd);
  EXPECT_EQ(boxes.fatalTexts,
            std::vector<std::string>{"No Recipients collection for this message"});
}

}  // namespace
}  // namespace trevasse::testing
