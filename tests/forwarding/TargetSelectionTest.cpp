#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "forwarding/TargetSelection.h"
#include "settings/SharedState.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"

namespace trevasse::testing {
namespace {

using Names = std::vector<std::string>;

std::shared_ptr<FakeRecipientCollection> entriesNamed(const Names& names) {
  auto list = std::make_shared<FakeRecipientCollection>();
  for (const std::string& name : names) {
    list->items.push_back(std::make_shared<FakeRecipient>(
        std::make_shared<FakeAddressEntry>("SMTP", name, name + "@example.com")));
  }
  return list;
}

// The state after start-up with one stored name, before any selection.
class TargetSelection : public ::testing::Test {
 protected:
  TargetSelection() {
    state.MapiSession = session;
    state.TargetNames = {"", "Old"};
    state.TargetCount = 1;
    state.ForwardList = earlier;
    forward.caption_ = "Forward to Old";
    forward.checked_ = true;
    forward.enabled_ = true;
  }

  void click() { forwarding::SelectTargets(state, forward, boxes); }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeRecipientCollection> earlier = entriesNamed({"Earlier"});
  settings::SharedState state;
  FakeMenuItem forward;
  FakeMessageBoxes boxes;
};

TEST_F(TargetSelection, AsksTheAddressBookWithItsTitle) {
  session->addressBook = entriesNamed({"Ann"});
  click();
  EXPECT_EQ(session->calls, Names{"pickAddresses(Select Target for forwarding, 1)"});
}

struct ChoiceCase {
  const char* name;
  Names chosen;
  bool checkedBefore;
  std::string caption;
  bool checked;
  bool enabled;
};

std::ostream& operator<<(std::ostream& out, const ChoiceCase& c) { return out << c.name; }

class Choice : public TargetSelection, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choice, NamesTheEntriesInTheCaption) {
  const ChoiceCase& c = GetParam();
  forward.checked_ = c.checkedBefore;
  const auto chosen = entriesNamed(c.chosen);
  session->addressBook = chosen;

  click();

  EXPECT_EQ(forward.caption_, c.caption);
  EXPECT_EQ(forward.checked_, c.checked);
  EXPECT_EQ(forward.enabled_, c.enabled);
  EXPECT_EQ(state.TargetCount, 0);
  EXPECT_EQ(state.ForwardList, chosen);
  if (!c.chosen.empty()) {
    EXPECT_EQ(state.ForwardEntry, chosen->items.back());
  }
  EXPECT_EQ(state.TargetNames, (Names{"", "Old"})) << "the stored names are left as they are";
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Choice,
    ::testing::Values(
        ChoiceCase{"OneEntry", {"Ann"}, true, "Forward to Ann", true, true},
        ChoiceCase{"TwoEntries", {"Ann", "Bob"}, true, "Forward to Ann, Bob", true, true},
        ChoiceCase{"WhileUncheckedStaysUnchecked", {"Ann"}, false, "Forward to Ann", false, true},
        ChoiceCase{"NoEntrySwitchesForwardingOff", {}, true, "Forward to", false, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct NoChangeCase {
  const char* name;
  bool session;
  bool cancelled;
};

std::ostream& operator<<(std::ostream& out, const NoChangeCase& c) { return out << c.name; }

class NoChange : public TargetSelection, public ::testing::WithParamInterface<NoChangeCase> {};

TEST_P(NoChange, LeavesEverythingAsItWas) {
  const NoChangeCase& c = GetParam();
  if (!c.session) state.MapiSession.reset();
  if (c.cancelled) session->addressBookError = model::MessagingError("address book: cancelled");
  session->addressBook = entriesNamed({"Ann"});

  click();

  EXPECT_EQ(forward.caption_, "Forward to Old");
  EXPECT_TRUE(forward.checked_);
  EXPECT_TRUE(forward.enabled_);
  EXPECT_EQ(state.TargetCount, 1);
  EXPECT_EQ(state.ForwardList, earlier);
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Clicks, NoChange,
                         ::testing::Values(NoChangeCase{"CancelledDialog", true, true},
                                           NoChangeCase{"BeforeTheSessionIsOpen", false, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(TargetSelection, AnEntryTheCollectionDoesNotGiveIsFatal) {
  const auto chosen = entriesNamed({"Ann"});
  chosen->items.push_back(nullptr);
  session->addressBook = chosen;

  EXPECT_THROW(click(), FatalEnd);

  EXPECT_EQ(boxes.fatalTexts, Names{"Can't access one of the recipient collection"});
}

}  // namespace
}  // namespace trevasse::testing
