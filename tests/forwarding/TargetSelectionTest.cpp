/*
 * Runs forwarding::selectTargets against a fake session, menu item and message boxes, and checks
 * what one click leaves in the stored targets and in the menu item. The fixture starts with the
 * name Old shown, checked and enabled, so a replaced selection can be told from one left alone. A
 * test prepares the address book's answer, calls click() and then reads the fakes. Choice covers
 * answers that replace the targets, NoChange covers clicks that must not touch them, and the last
 * test gives an answer with a missing entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "forwarding/TargetSelection.h"
#include "settings/StationConfig.h"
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
  // Fills only the names and leaves targets.chosen null, which NoChange expects to find again
  // after its click.
  TargetSelection() {
    targets.names = {"Old"};
    forward.caption_ = "Forward to Old";
    forward.checked_ = true;
    forward.enabled_ = true;
  }

  void click() { forwarding::selectTargets(openSession, targets, forward, boxes); }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  // What click() hands over. It must stand below session, whose pointer initializes it. A test
  // sets it to null to click without an open session, while the fake itself stays alive and can
  // still be prepared.
  FakeSession* openSession = session.get();
  settings::ForwardTargets targets;
  FakeMenuItem forward;
  FakeMessageBoxes boxes;
};

TEST_F(TargetSelection, AsksTheAddressBookWithItsTitle) {
  session->addressBook = entriesNamed({"Ann"});
  click();
  // The whole list of recorded calls is compared, so a second dialog for the same click would fail
  // here too.
  EXPECT_EQ(session->calls, Names{"pickAddresses(Select Target for forwarding, 1)"});
}

// One answer of the address book, the check mark before the click, and the menu item expected
// after it.
struct ChoiceCase {
  const char* name{};
  Names chosen{};
  bool checkedBefore{};
  std::string caption{};
  bool checked{};
  bool enabled{};
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name and not
// its raw bytes.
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
  // Compares pointers: the targets must hold the very collection the address book gave, not an
  // equal copy of it.
  EXPECT_EQ(targets.chosen, chosen);
  EXPECT_EQ(targets.names, c.chosen) << "the names the caption shows, one by one";
  EXPECT_TRUE(boxes.shown.empty());
}

// The caption joins the names with a comma and a space, so "Müller, Hans" and "Bob" look like
// three names there; targets.names must still hold two. An empty choice leaves "Forward to"
// without a trailing space and clears both the check mark and the enabled state. A choice made
// while the item is unchecked enables it but does not check it.
INSTANTIATE_TEST_SUITE_P(Selections, Choice,
                         ::testing::Values(ChoiceCase{.name = "OneEntry",
                                                      .chosen = {"Ann"},
                                                      .checkedBefore = true,
                                                      .caption = "Forward to Ann",
                                                      .checked = true,
                                                      .enabled = true},
                                           ChoiceCase{.name = "TwoEntries",
                                                      .chosen = {"Ann", "Bob"},
                                                      .checkedBefore = true,
                                                      .caption = "Forward to Ann, Bob",
                                                      .checked = true,
                                                      .enabled = true},
                                           ChoiceCase{
                                               .name = "ANameWithAComma",
                                               .chosen = {"M\u00fcller, Hans", "Bob"},
                                               .checkedBefore = true,
                                               .caption = "Forward to M\u00fcller, Hans, Bob",
                                               .checked = true,
                                               .enabled = true},
                                           ChoiceCase{.name = "WhileUncheckedStaysUnchecked",
                                                      .chosen = {"Ann"},
                                                      .checkedBefore = false,
                                                      .caption = "Forward to Ann",
                                                      .checked = false,
                                                      .enabled = true},
                                           ChoiceCase{.name = "NoEntrySwitchesForwardingOff",
                                                      .chosen = {},
                                                      .checkedBefore = true,
                                                      .caption = "Forward to",
                                                      .checked = false,
                                                      .enabled = false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct NoChangeCase {
  const char* name{};
  bool session{};
  bool cancelled{};
};

std::ostream& operator<<(std::ostream& out, const NoChangeCase& c) { return out << c.name; }

class NoChange : public TargetSelection, public ::testing::WithParamInterface<NoChangeCase> {};

TEST_P(NoChange, LeavesEverythingAsItWas) {
  const NoChangeCase& c = GetParam();
  if (!c.session) openSession = nullptr;
  if (c.cancelled) session->addressBookError = model::MessagingError("address book: cancelled");
  // Ann is on offer in the cancelled case as well, so a click that took the entries in spite of
  // the error would show up in the caption and the names.
  session->addressBook = entriesNamed({"Ann"});

  click();

  EXPECT_EQ(forward.caption_, "Forward to Old");
  EXPECT_TRUE(forward.checked_);
  EXPECT_TRUE(forward.enabled_);
  EXPECT_EQ(targets.names, Names{"Old"});
  EXPECT_EQ(targets.chosen, nullptr);
  EXPECT_TRUE(boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, NoChange,
    ::testing::Values(NoChangeCase{.name = "CancelledDialog", .session = true, .cancelled = true},
                      NoChangeCase{
                          .name = "BeforeTheSessionIsOpen", .session = false, .cancelled = false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(TargetSelection, AnEntryTheCollectionDoesNotGiveIsFatal) {
  const auto chosen = entriesNamed({"Ann"});
  // The null comes after a good entry, so one usable name is not enough to let the selection pass.
  chosen->items.push_back(nullptr);
  session->addressBook = chosen;

  EXPECT_THROW(click(), FatalEnd);

  // Comparing the full list also demands that the fatal text is shown exactly once.
  EXPECT_EQ(boxes.fatalTexts, Names{"Can't access one of the recipient collection"});
}

}  // namespace
}  // namespace trevasse::testing
