/*
 * Checks how a message is copied into the Outbox, addressed, given its attachments, stored, and
 * sent, and how the source is marked read in between. ForwardRig holds one source message, and
 * each tick runs one forward step on it; the fakes count updates and sends and offer hooks that
 * fail at a chosen point. The tests rest on the order of steps: a copy is stored before the source
 * is completed and sent after that. From this follow the cases on failures and restarts, where a
 * step is retried, given up for the run, or recognised as already done.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/TimeText.h"
#include "support/HandlerRig.h"

namespace trevasse::handling {

// Names the kind in the names of the parameterised tests' cases.
inline void PrintTo(MessageKind kind, std::ostream* out) {
  *out << (kind == MessageKind::Fax ? "Fax" : "Mail");
}

}  // namespace trevasse::handling

namespace trevasse::testing {
namespace {

namespace fs = std::filesystem;
using handling::MessageKind;
using Texts = std::vector<std::string>;

constexpr MessageKind Fax = MessageKind::Fax;
constexpr MessageKind Mail = MessageKind::Mail;

// Gives both the type text the window shows and the suffix of test names, so it must stay usable
// as a gtest name.
const char* nameOf(MessageKind kind) { return kind == Fax ? "Fax" : "Mail"; }

// The handler rig with forwarding on and printing off, so that forwarding
// alone completes a message, and one source message at a time.
class ForwardRig : public HandlerRig {
 public:
  ForwardRig() { window.options(false, true, true); }

  // A new unread message from Ann, the one the next tick forwards.
  FakeMailItem& message(const std::string& identity = "message-1") {
    // Replaces the message held so far. A reference returned earlier may dangle after the next
    // call, so a test finishes its checks on the old message first.
    current = std::make_shared<FakeMailItem>(identity);
    current->sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ann Sender", "ann@example.com");
    current->subj = "Order 17";
    return *current;
  }
  // One tick's worth of forwarding of the newest message.
  void tick(MessageKind kind) { forward(*current, kind); }

  // Keeps the source alive over several ticks and over restart, so the same message can be
  // forwarded again.
  std::shared_ptr<FakeMailItem> current;
};

// Has every recipient of each new copy resolve to the entry the map gives for
// the name written, as the address book would.
void resolveBy(ForwardRig& rig, std::map<std::string, std::string> displayNames) {
  // Both hooks capture the map by value because they run long after this function has returned.
  // The outer one runs when a copy is added, before it has recipients, and equips that copy's own
  // collection. Calling resolveBy again replaces the hook and thereby the map.
  rig.outbox().onAdd = [displayNames](FakeMailItem& copy) {
    copy.recipients_->onResolve = [displayNames](FakeRecipient& recipient) {
      const auto found = displayNames.find(recipient.name_);
      if (found == displayNames.end()) {
        // The second argument marks the error as lasting, so the forward step is given up for this
        // run. Errors built without it are tried again at the next tick.
        throw model::MessagingError("address book: " + recipient.name_ + ": no entry matches",
                                    true);
      }
      // The entry carries the display name, not the written one: "ann" resolves to "Ann Example",
      // which is what the status text and the log then show.
      recipient.entry = std::make_shared<FakeAddressEntry>("SMTP", found->second,
                                                           recipient.name_ + "@example.com");
    };
  };
}

class Forwarding : public ::testing::Test {
 protected:
  ForwardRig rig;
};

TEST_F(Forwarding, NamesFormMakesOneCopyForAllTargetsInTheirOrder) {
  rig.targetNames({"ann", "Bob"});
  resolveBy(rig, {{"ann", "Ann Example"}, {"Bob", "Bob Example"}});
  FakeMailItem& source = rig.message();
  source.attachments_->add("letter.pdf", "%PDF-1.4");
  // A fixed time makes the window's received text predictable; the expected text comes from the
  // same timeText call, so the local time zone does not matter.
  source.timeReceived_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  ::testing::internal::CaptureStderr();
  rig.tick(Mail);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(rig.outbox().added.size(), 1U);
  const FakeMailItem& copy = *rig.outbox().added[0];
  ASSERT_EQ(copy.recipients_->items.size(), 2U);
  const Texts written = {"ann", "Bob"};
  // The names are written exactly as configured, including letter case, and each recipient is
  // resolved once.
  for (std::size_t i = 0; i < 2; ++i) {
    const FakeRecipient& recipient = *copy.recipients_->items[i];
    EXPECT_EQ(recipient.name_, written[i]);
    EXPECT_EQ(recipient.addr, "") << "the names form writes no address";
    EXPECT_EQ(recipient.type_, model::kPrimaryRecipient);
    EXPECT_EQ(recipient.resolves, 1);
  }

  // The whole sequence is compared, so an added, missing or moved status text fails here. Display
  // names appear only after resolving, which puts the resolve before each "Forward Mail to" text.
  EXPECT_EQ(rig.window.status_.texts,
            (Texts{"Create a copy of Mail...", "Set Forward(s)...", "Forward Mail to Ann Example",
                   "Forward Mail to Bob Example", "Set Attachments...", "Find 1 Attachment(s)...",
                   "Forward Attachment(s)...", "Send the copy of Mail..."}));
  EXPECT_EQ(copy.updates, 1);
  EXPECT_EQ(copy.sends, 1);
  EXPECT_TRUE(source.storedAsRead());
  // One update each for copy and source: the copy is stored once complete, and the read mark is
  // stored with a single write.
  EXPECT_EQ(source.updates, 1);
  EXPECT_EQ(rig.window.shown().from, "Ann Sender");
  EXPECT_EQ(rig.window.shown().subject, "Order 17");
  EXPECT_EQ(rig.window.shown().received, platform::timeText(source.timeReceived_));
  EXPECT_EQ(rig.window.shown().type, "Mail");
  EXPECT_FALSE(rig.completion->scanFailure());
  EXPECT_NE(log.find("forward: message-1: copy to Ann Example, Bob Example: sent"),
            std::string::npos)
      << log;
}

TEST_F(Forwarding, AddressBookFormWritesTheDisplayNameAndTheOneOffAddress) {
  // The second form of target list: entries picked from the address book already know their type
  // and address, in contrast to the bare names of the test above.
  rig.chosenTargets(
      {std::make_shared<FakeAddressEntry>("SMTP", "Ann", "ann@example.com"),
       std::make_shared<FakeAddressEntry>("FAX", "Fax Desk", "+4930123@fax.example")});
  FakeMailItem& source = rig.message();

  rig.tick(Fax);

  ASSERT_EQ(rig.outbox().added.size(), 1U);
  const auto& recipients = rig.outbox().added[0]->recipients_->items;
  ASSERT_EQ(recipients.size(), 2U);
  EXPECT_EQ(recipients[0]->name_, "Ann");
  EXPECT_EQ(recipients[0]->addr, "SMTP:ann@example.com");
  EXPECT_EQ(recipients[1]->name_, "Fax Desk");
  EXPECT_EQ(recipients[1]->addr, "FAX:+4930123@fax.example");
  for (const auto& recipient : recipients) {
    EXPECT_EQ(recipient->type_, model::kPrimaryRecipient);
    EXPECT_EQ(recipient->resolves, 1);
  }
  EXPECT_TRUE(source.storedAsRead());
}

// More attachments and chosen targets than a 16-bit count holds: the copy
// carries every attachment and goes to every target.
TEST_F(Forwarding, TheCopyTakesAttachmentsAndTargetsOfAnyNumber) {
  // As a signed 16-bit count 32,769 would read as -32,767 and 40,001 as -25,535, and a loop up to
  // such a limit would not run at all.
  constexpr int kAttachments = 32'769;
  constexpr int kTargets = 40'001;
  std::vector<std::shared_ptr<FakeAddressEntry>> targets;
  for (int i = 1; i <= kTargets; ++i) {
    const std::string name = "t" + std::to_string(i);
    targets.push_back(std::make_shared<FakeAddressEntry>("SMTP", name, name + "@example.com"));
  }
  rig.chosenTargets(targets);
  FakeMailItem& source = rig.message();
  // Equal names with different bytes: the last attachment must read "32769", which shows that the
  // loop reached the end and mixed up no files.
  for (int i = 1; i <= kAttachments; ++i) source.attachments_->add("p.tif", std::to_string(i));

  rig.tick(Fax);

  ASSERT_EQ(rig.storedCopies().size(), 1U);
  const FakeMailItem& copy = *rig.storedCopies()[0];
  ASSERT_EQ(copy.attachments_->items.size(), static_cast<std::size_t>(kAttachments));
  EXPECT_EQ(copy.attachments_->items.back()->bytes, std::to_string(kAttachments));
  ASSERT_EQ(copy.recipients_->items.size(), static_cast<std::size_t>(kTargets));
  EXPECT_EQ(copy.recipients_->items.back()->addr, "SMTP:t40001@example.com");
  EXPECT_TRUE(source.storedAsRead());
}

TEST_F(Forwarding, AMessageWithoutAttachmentsIsStillStoredAndSent) {
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();

  rig.tick(Mail);

  // With no attachments the count is still announced as 0, but the "Forward Attachment(s)..." text
  // is left out.
  EXPECT_EQ(rig.window.status_.texts,
            (Texts{"Create a copy of Mail...", "Set Forward(s)...", "Forward Mail to Ann",
                   "Set Attachments...", "Find 0 Attachment(s)...", "Send the copy of Mail..."}));
  ASSERT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_TRUE(rig.storedCopies()[0]->attachments_->items.empty());
  EXPECT_EQ(rig.storedCopies()[0]->sends, 1);
  EXPECT_TRUE(source.storedAsRead());
}

// Expected differences between the two kinds, for one and the same source.
struct KindCase {
  MessageKind kind;
  std::string copyType;  // for a source of class "IPM.Note.Special"
  std::string copyText;  // for a source with the text "Please see the pages."
  Texts status;
};

std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << nameOf(c.kind); }

class KindDifferences : public ::testing::TestWithParam<KindCase> {};

// A fax copy gets a fixed class and an empty text, while a mail copy keeps the source's class and
// text. Subject, attachments and read mark are treated alike.
TEST_P(KindDifferences, ShapeTheCopyAndTheTexts) {
  const KindCase& c = GetParam();
  ForwardRig rig;
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  source.type_ = "IPM.Note.Special";
  source.text_ = "Please see the pages.";
  source.attachments_->add("page.tif", "II*");

  rig.tick(c.kind);

  ASSERT_EQ(rig.storedCopies().size(), 1U);
  const FakeMailItem& copy = *rig.storedCopies()[0];
  EXPECT_EQ(copy.type_, c.copyType);
  EXPECT_EQ(copy.subj, "Order 17") << "the subject is copied without a prefix";
  EXPECT_EQ(copy.text_, c.copyText);
  // The Outbox tells copies of different sources apart by it.
  EXPECT_EQ(copy.givenCopyOf, std::optional<std::string>(source.identity_));
  // The kind is spelt "fax" when the copy is created and sent but "Fax" in the line for a target,
  // so the texts cannot be built from nameOf alone.
  EXPECT_EQ(rig.window.status_.texts, c.status);
  EXPECT_EQ(rig.window.shown().type, nameOf(c.kind));
  EXPECT_TRUE(source.storedAsRead());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindDifferences,
    ::testing::Values(
        KindCase{Fax,
                 "IPM.Document.FaxView.Document",
                 "",
                 {"Create a copy of fax...", "Set Forward(s)...", "Forward Fax to Ann",
                  "Set Attachments...", "Find 1 Attachment(s)...", "Forward Attachment(s)...",
                  "Send the copy of fax..."}},
        KindCase{Mail,
                 "IPM.Note.Special",
                 "Please see the pages.",
                 {"Create a copy of Mail...", "Set Forward(s)...", "Forward Mail to Ann",
                  "Set Attachments...", "Find 1 Attachment(s)...", "Forward Attachment(s)...",
                  "Send the copy of Mail..."}}),
    [](const auto& testInfo) { return std::string(nameOf(testInfo.param.kind)); });

TEST(ForwardingLoopMarks, TheSourcesMarksTravelOnWithTheCopyInTheirOrder) {
  const Texts marks = {"station-b@example.net", "station-a@example.org"};
  for (const MessageKind kind : {Fax, Mail}) {
    // Two kinds with two lists of marks make four runs, each with a rig of its own so that no copy
    // is left over from the run before.
    for (const Texts& carried : {marks, Texts{}}) {
      SCOPED_TRACE(std::string(nameOf(kind)) + " with " + std::to_string(carried.size()) +
                   " marks");
      ForwardRig rig;
      rig.targetNames({"Ann"});
      FakeMailItem& source = rig.message();
      source.loopMarks_ = carried;
      source.attachments_->add("page.tif", "II*");

      rig.tick(kind);

      ASSERT_EQ(rig.storedCopies().size(), 1U);
      // The comparison is with a filled optional: for a source without marks the copy must be
      // given an empty list, not be left without a call.
      EXPECT_EQ(rig.storedCopies()[0]->givenLoopMarks, std::optional<Texts>(carried));
      // nullopt means that no marks were ever set on the source.
      EXPECT_EQ(source.givenLoopMarks, std::nullopt) << "the source keeps its own marks";
    }
  }
}

TEST_F(Forwarding, TwoAttachmentsOfOneNameKeepTheirOwnBytes) {
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  source.attachments_->add("scan.tif", "first page");
  // Both files want the same place in the folder. The second may only be written after the first
  // has been read into the copy, or must not disturb it; otherwise both attachments could end up
  // with one page.
  source.attachments_->add("scan.tif", "second page");

  rig.tick(Fax);

  ASSERT_EQ(rig.storedCopies().size(), 1U);
  const auto& attachments = rig.storedCopies()[0]->attachments_->items;
  ASSERT_EQ(attachments.size(), 2U);
  EXPECT_EQ(attachments[0]->bytes, "first page");
  EXPECT_EQ(attachments[1]->bytes, "second page");
  for (const auto& attachment : attachments) {
    EXPECT_EQ(attachment->name_, "scan.tif");
    EXPECT_EQ(attachment->type_, model::kFileDataAttachment);
    EXPECT_EQ(attachment->pos, 0);
    ASSERT_EQ(attachment->readFrom.size(), 1U);
    // A path under /proc/self/fd names an open descriptor on Linux. Reading through it yields the
    // file that was written, even if something else has meanwhile taken its name.
    EXPECT_THAT(attachment->readFrom[0], ::testing::StartsWith("/proc/self/fd/"))
        << "read back through the descriptor it was written through, never by its name";
  }
  EXPECT_TRUE(fs::is_empty(rig.folder())) << "a file is removed once it is in the copy";
}

// The copy is in the Outbox before the source is marked read, and it is sent
// only after that.
TEST_F(Forwarding, StoresTheCopyBeforeTheSourceIsCompletedAndSendsItAfter) {
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  // Neither -1 nor 99 is an expected count, so the test also fails if the hook never runs.
  int copyUpdates = -1;
  int copySends = 99;
  // Takes its snapshot at the moment the source's read mark is changed. at(0) throws if no copy
  // exists by then.
  source.onSetUnread = [&](bool) {
    copyUpdates = rig.outbox().added.at(0)->updates;
    copySends = rig.outbox().added.at(0)->sends;
  };

  rig.tick(Mail);

  EXPECT_EQ(copyUpdates, 1);
  // Not yet sent at that moment. If marking the source fails, the stored copy is already there to
  // keep a later tick from making another.
  EXPECT_EQ(copySends, 0);
  EXPECT_EQ(rig.outbox().added.at(0)->sends, 1);
}

// One way in which saving an attachment goes wrong. arrange sets it up before the first tick, and
// reasonPart must occur somewhere in the reported failure.
struct UnsavedCase {
  const char* name;
  std::function<void(ForwardRig&, FakeAttachment&)> arrange;
  std::string reasonPart;
};

std::ostream& operator<<(std::ostream& out, const UnsavedCase& c) { return out << c.name; }

class UnsavedAttachment : public ::testing::TestWithParam<UnsavedCase> {};

// Nothing is stored when an attachment cannot be saved, in particular not
// what an older message left under the same name; the next tick tries again.
TEST_P(UnsavedAttachment, StoresNothingAndLeavesTheSourceUnread) {
  const UnsavedCase& c = GetParam();
  ForwardRig rig;
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  FakeAttachment& attachment = *source.attachments_->add("scan.tif", "this fax's page");
  c.arrange(rig, attachment);

  rig.tick(Fax);

  EXPECT_TRUE(rig.storedCopies().empty());
  // A copy may have been added and then given up, so this looks through the added ones and not
  // just the stored ones.
  for (const auto& copy : rig.outbox().added) EXPECT_EQ(copy->sends, 0);
  EXPECT_EQ(source.updates, 0);
  EXPECT_TRUE(source.unread_);
  // Stops the test here if there is no failure text, since the next lines dereference it.
  ASSERT_TRUE(rig.completion->scanFailure());
  EXPECT_NE(rig.completion->scanFailure()->find(c.reasonPart), std::string::npos)
      << *rig.completion->scanFailure();
  // The step stays open, which is what allows the second tick below to do the work.
  EXPECT_FALSE(rig.completion->done(source, handling::Handler::Forward));
  EXPECT_TRUE(rig.boxes.shown.empty());

  // Once the folder can be written again, the next tick forwards the fax.
  fs::remove_all(rig.folder());
  // Harmless in the case that never set an error; there, removing the file in the folder's place
  // is the cure.
  attachment.writeError.reset();
  rig.tick(Fax);
  ASSERT_EQ(rig.storedCopies().size(), 1U);
  // The bytes must be this fax's own, not the page the second case left under the same name.
  EXPECT_EQ(rig.storedCopies()[0]->attachments_->items.at(0)->bytes, "this fax's page");
  EXPECT_TRUE(source.storedAsRead());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UnsavedAttachment,
    ::testing::Values(UnsavedCase{"AnOrdinaryFileWhereTheFolderShouldBe",
                                  [](ForwardRig& rig, FakeAttachment&) {
                                    // Puts a file at the folder's own path, so the folder can be
                                    // neither used nor created.
                                    writeFile(rig.folder(), "not a folder");
                                  },
                                  "an ordinary file stands where the folder should be"},
                      UnsavedCase{"AWriteThatFailsBesideAnOlderFileOfTheName",
                                  [](ForwardRig& rig, FakeAttachment& attachment) {
                                    // An older page under the name about to be written. If the
                                    // failed write went unnoticed, the copy would carry this page
                                    // to the recipient.
                                    writeFile(rig.folder() / "scan.tif", "another message's page");
                                    fs::permissions(rig.folder(), fs::perms::owner_all);
                                    attachment.writeError = model::MessagingError("disk full");
                                  },
                                  "disk full"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Forwarding, AFailedSendLeavesTheCopyToTheOutboxAndCompletesTheSourceOnce) {
  rig.targetNames({"Ann"});
  rig.outbox().onAdd = [](FakeMailItem& copy) {
    // The error is set on the copy as it is added, but takes effect only at the send, when the
    // copy is stored and the source completed.
    copy.sendError = model::MessagingError("smtp: 127.0.0.1: connection refused");
  };
  FakeMailItem& source = rig.message();

  ::testing::internal::CaptureStderr();
  rig.tick(Mail);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_EQ(rig.storedCopies()[0]->updates, 1);
  EXPECT_TRUE(source.storedAsRead());
  // The failed send must not lead to a second completion of the source or hold back the first.
  EXPECT_EQ(source.updates, 1);
  EXPECT_FALSE(rig.completion->scanFailure()) << "the message itself has not failed";
  // No error text follows: the last status stays that of the send, and the failure is found in the
  // log only.
  EXPECT_EQ(rig.window.status_.text(), "Send the copy of Mail...");
  EXPECT_NE(log.find("forward: message-1: copy to Ann: stored; sending failed, the Outbox sends it "
                     "again: smtp: 127.0.0.1: connection refused"),
            std::string::npos)
      << log;
}

// The source could not be marked read after its copy was stored: the copy is
// sent all the same, the failure goes to the tick, and neither the next tick
// nor a restart makes a second copy.
TEST_F(Forwarding, ACopyStoredBeforeARestartIsNotMadeAgain) {
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  // Makes storing the read mark fail, the one step between storing the copy and sending it.
  source.updateError = model::MessagingError("imap: 127.0.0.1: connection lost");

  // This error leaves the tick as an exception, unlike failures of the forward step, which are
  // recorded in scanFailure.
  EXPECT_THROW(rig.tick(Mail), model::MessagingError);
  ASSERT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_EQ(rig.storedCopies()[0]->sends, 1);
  EXPECT_FALSE(source.storedAsRead());

  // After a restart, nothing remembered by the running program can tell that the copy exists; this
  // has to come from what was stored.
  rig.restart();
  source.updateError.reset();
  rig.tick(Mail);

  // Counts the added copies, not only the stored ones: the second run must not even begin a new
  // copy.
  EXPECT_EQ(rig.outbox().added.size(), 1U);
  EXPECT_EQ(rig.storedCopies()[0]->sends, 1);
  EXPECT_TRUE(source.storedAsRead());
}

// The program ends while the source is being marked read, after the copy was
// stored: the next run only completes the source.
TEST_F(Forwarding, ACrashAfterTheCopyWasStoredMakesNoSecondCopy) {
  // Not derived from any exception class, so handlers for MessagingError or std::exception let it
  // through, and it leaves the tick halfway as the end of the program would.
  struct Crash {};
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  source.onSetUnread = [](bool) { throw Crash{}; };

  EXPECT_THROW(rig.tick(Fax), Crash);
  // The copy was stored before the hook threw.
  ASSERT_EQ(rig.storedCopies().size(), 1U);

  rig.restart();
  // With the hook gone the read mark can be set, and the second tick has only this left to do.
  source.onSetUnread = nullptr;
  rig.tick(Fax);

  EXPECT_EQ(rig.outbox().added.size(), 1U);
  EXPECT_TRUE(source.storedAsRead());
  // The window still shows the message as a fax, although this run made no copy.
  EXPECT_EQ(rig.window.shown().type, "Fax");
}

TEST_F(Forwarding, AMessageWithTheStationsOwnLoopMarkIsNotForwardedAgain) {
  rig.targetNames({"Ann"});
  FakeMailItem& own = rig.message("own-copy");
  // The station's own address as the mark means that the message has passed through here before;
  // forwarding it again could send it round in circles.
  own.loopMark = rig.session().stationAddress_;

  rig.tick(Mail);

  // Not even an unfinished copy may be begun.
  EXPECT_TRUE(rig.outbox().added.empty());
  EXPECT_TRUE(own.storedAsRead()) << "its forward step counts as done";

  FakeMailItem& other = rig.message("other-station");
  // A mark of some other station does not stop forwarding: only the station's own address counts.
  other.loopMark = "fax@elsewhere.example";
  rig.tick(Mail);
  EXPECT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_TRUE(other.storedAsRead());
}

// One unknown target spoils the whole copy: Ann resolves, Zed does not, and nothing goes to Ann
// alone.
TEST_F(Forwarding, ATargetTheAddressBookCannotMatchFailsForGoodInThisRun) {
  rig.targetNames({"Ann", "Zed"});
  resolveBy(rig, {{"Ann", "Ann Example"}});
  FakeMailItem& source = rig.message();

  rig.tick(Fax);

  EXPECT_TRUE(rig.storedCopies().empty());
  EXPECT_TRUE(source.unread_);
  EXPECT_EQ(rig.completion->scanFailure(),
            "forward: Order 17: address book: Zed: no entry matches");
  // Marked as lasting because the resolve error carries the flag. Compare TransientFailure, whose
  // errors do not.
  EXPECT_TRUE(rig.completion->failedForGood(source, "forward"));

  rig.tick(Fax);
  // The one added copy is the attempt of the first tick, given up before it was stored; the second
  // tick adds none.
  EXPECT_EQ(rig.outbox().added.size(), 1U) << "not tried again in this run";

  // A restart tries once more; by then the address book knows Zed.
  rig.restart();
  // Installed anew with Zed in the map. The restart clears the lasting failure, and the larger map
  // lets the new attempt succeed.
  resolveBy(rig, {{"Ann", "Ann Example"}, {"Zed", "Zed Example"}});
  rig.tick(Fax);
  EXPECT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_TRUE(source.storedAsRead());
}

// A fault that passes: breakIt sets it before the first tick, and mendIt takes it away before the
// second.
struct TransientCase {
  const char* name;
  std::function<void(ForwardRig&)> breakIt;
  std::function<void(ForwardRig&)> mendIt;
};

std::ostream& operator<<(std::ostream& out, const TransientCase& c) { return out << c.name; }

class TransientFailure : public ::testing::TestWithParam<TransientCase> {};

// In contrast to the lasting failures, no restart is needed between the two ticks.
TEST_P(TransientFailure, IsAFailedStepThatTheNextTickRetries) {
  const TransientCase& c = GetParam();
  ForwardRig rig;
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  source.attachments_->add("page.tif", "II*");
  c.breakIt(rig);

  rig.tick(Mail);

  EXPECT_TRUE(rig.storedCopies().empty());
  EXPECT_TRUE(source.unread_);
  ASSERT_TRUE(rig.completion->scanFailure());
  // rfind with position 0 looks only at the start, so this asks whether the text begins with the
  // step and the subject.
  EXPECT_EQ(rig.completion->scanFailure()->rfind("forward: Order 17: ", 0), 0U)
      << *rig.completion->scanFailure();
  EXPECT_TRUE(rig.boxes.shown.empty());

  c.mendIt(rig);
  rig.tick(Mail);
  // Exactly one stored copy, so the failed first attempt has left none behind.
  EXPECT_EQ(rig.storedCopies().size(), 1U);
  EXPECT_TRUE(source.storedAsRead());
}

// Built without the flag for a lasting failure, which is why the step is tried again within the
// same run.
const model::MessagingError kLost("outbox: Outbox: connection lost");

INSTANTIATE_TEST_SUITE_P(
    Failures, TransientFailure,
    ::testing::Values(TransientCase{"OutboxAddRefused",
                                    [](ForwardRig& rig) { rig.outbox().addError = kLost; },
                                    [](ForwardRig& rig) { rig.outbox().addError.reset(); }},
                      TransientCase{"RecipientAddRefused",
                                    [](ForwardRig& rig) {
                                      // The recipient collection belongs to the copy and exists
                                      // only once the copy has been added, so the fault has to be
                                      // planted from the hook.
                                      rig.outbox().onAdd = [](FakeMailItem& copy) {
                                        copy.recipients_->addError = kLost;
                                      };
                                    },
                                    [](ForwardRig& rig) { rig.outbox().onAdd = nullptr; }},
                      TransientCase{"CopyUpdateRefused",
                                    [](ForwardRig& rig) {
                                      rig.outbox().onAdd = [](FakeMailItem& copy) {
                                        // Here the copy is complete and only storing it fails, so
                                        // it counts as added but not as stored.
                                        copy.updateError = kLost;
                                      };
                                    },
                                    [](ForwardRig& rig) { rig.outbox().onAdd = nullptr; }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Something the mail store fails to supply, with the reason expected for each kind. The two texts
// differ only where the message names the fax or the Mail.
struct UnavailableCase {
  const char* name{};
  std::function<void(ForwardRig&, FakeMailItem&)> arrange{};
  std::string faxText{};
  std::string mailText{};
};

std::ostream& operator<<(std::ostream& out, const UnavailableCase& c) { return out << c.name; }

// Each case runs for both kinds: eight cases give sixteen tests.
class Unavailable : public ::testing::TestWithParam<std::tuple<UnavailableCase, MessageKind>> {};

// What the mail store does not give fails the forward step for good, with
// nothing stored, sent or marked read, and no box that nobody would answer;
// a restart tries once more.
TEST_P(Unavailable, FailsTheForwardStepBeforeAnythingIsStored) {
  const auto& [c, kind] = GetParam();
  ForwardRig rig;
  rig.targetNames({"Ann"});
  FakeMailItem& source = rig.message();
  source.attachments_->add("page.tif", "II*");
  // Comes after the defaults are set up, because some cases undo them, such as the list of targets
  // or the source's attachments.
  c.arrange(rig, source);
  // The full text is compared: step, subject, then the reason for this kind.
  const std::string reason = "forward: Order 17: " + (kind == Fax ? c.faxText : c.mailText);

  rig.tick(kind);

  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(rig.completion->scanFailure(), reason);
  EXPECT_TRUE(rig.storedCopies().empty());
  for (const auto& copy : rig.outbox().added) EXPECT_EQ(copy->sends, 0);
  EXPECT_EQ(source.updates, 0);
  EXPECT_TRUE(source.unread_);

  // Kept as a number because the cases differ: without an Outbox nothing is added, while a missing
  // attachment is noticed after a copy may have been begun.
  const std::size_t attempts = rig.outbox().added.size();
  rig.tick(kind);
  EXPECT_EQ(rig.outbox().added.size(), attempts) << "not tried again in this run";
  // The skipped step reports nothing in the second tick, so an old failure is not repeated at
  // every tick.
  EXPECT_FALSE(rig.completion->scanFailure());
  rig.restart();
  rig.tick(kind);
  // The fault is still in place after the restart, so the new attempt fails with the same reason.
  EXPECT_EQ(rig.completion->scanFailure(), reason);
  EXPECT_TRUE(rig.storedCopies().empty());
}

// Shared by two cases: an Outbox that gives no message and a missing Outbox are reported alike.
const std::string kNoOutboxMessage = "could not create a new message in the Outbox";

INSTANTIATE_TEST_SUITE_P(
    Store, Unavailable,
    ::testing::Combine(
        ::testing::Values(UnavailableCase{"OutboxGivesNoNewMessage",
                                          [](ForwardRig& rig, FakeMailItem&) {
                                            // Adding gives no message here, in contrast to
                                            // addError in TransientFailure, where it throws. The
                                            // first is lasting, the second is tried again.
                                            rig.outbox().canAdd = false;
                                          },
                                          kNoOutboxMessage, kNoOutboxMessage},
                          UnavailableCase{"NoOutbox",
                                          [](ForwardRig& rig, FakeMailItem&) {
                                            rig.session().outbox_ = nullptr;
                                          },
                                          kNoOutboxMessage, kNoOutboxMessage},
                          UnavailableCase{
                              "ForwardListMissesAnEntry",
                              [](ForwardRig& rig, FakeMailItem&) {
                                // Ann is a valid target and the null entry follows her, so one bad
                                // entry is enough to fail the whole list.
                                rig.chosenTargets(
                                       {std::make_shared<FakeAddressEntry>("SMTP", "Ann", "a@x")})
                                    ->items.push_back(nullptr);
                              },
                              "Cant access the Forward List", "Cant access the Forward List"},
                          UnavailableCase{"CopyTakesNoRecipient",
                                          [](ForwardRig& rig, FakeMailItem&) {
                                            rig.outbox().onAdd = [](FakeMailItem& copy) {
                                              // The copy exists by now but takes no recipient; it
                                              // must remain unstored.
                                              copy.recipients_->canAdd = false;
                                            };
                                          },
                                          "Cant create a new recipient",
                                          "Cant create a new recipient"},
                          UnavailableCase{"NoAttachmentCollection",
                                          [](ForwardRig&, FakeMailItem& source) {
                                            source.attachments_ = nullptr;
                                          },
                                          "Cant access the attachment of the fax",
                                          "Cant access the attachment of the Mail"},
                          UnavailableCase{"AnAttachmentIsMissing",
                                          [](ForwardRig&, FakeMailItem& source) {
                                            // The test has already added a good attachment, so the
                                            // failure comes at the second one and the copy with
                                            // the first must be dropped.
                                            source.attachments_->items.push_back(nullptr);
                                          },
                                          "Cant access one of the fax attachment",
                                          "Cant access one of the Mail attachment"},
                          UnavailableCase{
                              "NoTargetList",
                              [](ForwardRig& rig, FakeMailItem&) { rig.targetNames({}); },
                              "Cant access the Forward List", "Cant access the Forward List"},
                          UnavailableCase{"CopyTakesNoAttachment",
                                          [](ForwardRig& rig, FakeMailItem&) {
                                            rig.outbox().onAdd = [](FakeMailItem& copy) {
                                              // The last refusal before the copy would be stored:
                                              // targets are in place, but the page cannot be
                                              // attached.
                                              copy.attachments_->canAdd = false;
                                            };
                                          },
                                          "Cant create one new attachment",
                                          "Cant create one new attachment"}),
        ::testing::Values(Fax, Mail)),
    [](const auto& testInfo) {
      // Case and kind together keep the names unique, for example "NoOutboxFax" and
      // "NoOutboxMail".
      return std::string(std::get<0>(testInfo.param).name) + nameOf(std::get<1>(testInfo.param));
    });

}  // namespace
}  // namespace trevasse::testing
