/*
 * Checks messaging::Message over fakes: how it logs on, how a scan sends each unread message to
 * the fax or the mail side, and what happens when a step or the mail store fails. Creating the
 * Message logs on and puts the session, the Inbox and its messages into the rig's shared state;
 * the mail printout finds the message it has to print there too. A printout or a forward is only
 * recorded, and its outcome shows in the stored read flags and the status texts. The window's
 * options can change between two messages and take effect at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fax/FaxRig.h"
#include "messaging/Message.h"

namespace trevasse::testing {
namespace {

using journal::MessageKind;
using Texts = std::vector<std::string>;

// A mail printout whose page is accepted at once (and recorded with the
// completion place) unless told that it fails.
class FakeMailPrintout : public printing::MailPrintout {
 public:
  // Takes the completion place as a reference to a pointer, so the pointer is looked up at each
  // print and may be set after the printout was built.
  FakeMailPrintout(settings::SharedState& state, journal::Completion*& completion)
      : state_(state), completion_(completion) {}

  // The identity is recorded first, then the hook runs, and only then is the outcome reported. A
  // failed print is therefore listed in printed as well.
  void print() override {
    printed.push_back(state_.CurMessage->identity());
    if (onPrint) onPrint();
    if (failure.empty()) {
      completion_->handlerDone(*state_.CurMessage, MessageKind::Mail, journal::Handler::Print);
    } else {
      // Reported in this way, the step is open again at the next scan, as the test of the failed
      // step relies on.
      completion_->stepFailed(*state_.CurMessage, journal::stepOf(journal::Handler::Print), failure,
                              false);
    }
  }

  std::vector<std::string> printed;  // identities, in order
  // An empty text means success. Any other text fails every print until a test clears it.
  std::string failure;
  std::function<void()> onPrint;

 private:
  settings::SharedState& state_;
  journal::Completion*& completion_;
};

class MessageRig : public FaxRig {
 public:
  // A named profile is the starting point; a test that needs another one sets it before logOn().
  MessageRig() { state.IniProfile = "Office"; }

  // The log-on happens in the constructor of Message. Faults in the factory or the session have to
  // be in place before this call, and the scanner is null until it has succeeded.
  void logOn() {
    scanner = std::make_unique<messaging::Message>(messaging::MessageServices{
        fax::FaxServices{state, window, boxes, printer, tempFolder, *completion, forwarder},
        factory, printout});
  }

  // The default rule matches the type that add() gives to a fax, so a test passes its own only
  // when the rule itself is under test.
  bool scan(const std::string& method = "DOCUMENTTYPE", const std::string& param = "IPM.Note.Fax") {
    return scanner->Scan(window, method, param);
  }

  FakeSession& session() { return *factory.session; }
  // Goes through the session and its Inbox without a check, so messages have to be added before a
  // test takes the collection away.
  FakeMessageCollection& inbox() { return *factory.session->inbox_->messages_; }

  // An unread fax (with one attachment) or mail in the Inbox.
  FakeMailItem& add(const std::string& identity, bool isFax) {
    FakeMailItem& item = *inbox().add(identity);
    // The type is what the default rule tells a fax by; a mail gets one that does not match it.
    item.type_ = isFax ? "IPM.Note.Fax" : "IPM.Note";
    if (isFax) item.attachments_->add(identity + ".tif", "II*");
    return item;
  }

  FakeObjectFactory factory;
  // Built from members of the base class, which exist before any member of this one.
  FakeMailPrintout printout{state, completionPointer};
  std::unique_ptr<messaging::Message> scanner;
};

// Gives a braced list the type of the recorded vector. The parentheses of the call also keep the
// commas between the braces from splitting a macro's arguments.
std::vector<MessageKind> kinds(std::initializer_list<MessageKind> list) { return list; }

// The cases are filled in by position, so the order of the fields must match the rows of the
// table. An entry in boxes means that the log-on must end in FatalEnd.
struct LogonCase {
  const char* name;
  bool session;
  std::string profile;
  bool logonFails;
  bool inbox;
  bool messages;
  Texts sessionCalls;
  Texts boxes;
};

std::ostream& operator<<(std::ostream& out, const LogonCase& c) { return out << c.name; }

class Logon : public ::testing::TestWithParam<LogonCase> {};

TEST_P(Logon, OpensTheSessionOrEndsTheProgram) {
  const LogonCase& c = GetParam();
  MessageRig rig;
  // An empty text and exactly "Not Found" both stand for no profile and lead to "logon()". The
  // same words in lower case are passed on as a name.
  rig.state.IniProfile = c.profile;
  if (!c.session) rig.factory.session = nullptr;
  // Here a plain MessagingError is enough to end the program when a profile is named; no second
  // try is expected.
  if (c.session && c.logonFails)
    rig.session().logonError = model::MessagingError("profile Office: unknown");
  if (c.session && !c.inbox) rig.session().inbox_ = nullptr;
  if (c.session && c.inbox && !c.messages) rig.session().inbox_->messages_ = nullptr;
  const bool ends = !c.boxes.empty();

  if (ends) {
    EXPECT_THROW(rig.logOn(), FatalEnd);
    EXPECT_EQ(rig.boxes.fatalTexts.size(), 1U);
  } else {
    rig.logOn();
    // After a good log-on the shared state must point to the very objects of the factory, not to
    // others of equal content.
    EXPECT_EQ(rig.state.MapiSession, rig.factory.session);
    EXPECT_EQ(rig.state.InboxFolder, rig.factory.session->inbox_);
    EXPECT_EQ(rig.state.InboxMessages, rig.factory.session->inbox_->messages_);
  }
  EXPECT_EQ(rig.factory.progIds, Texts{"Mapi.Session"});
  EXPECT_EQ(rig.boxes.shown, c.boxes);
  if (c.session) {
    EXPECT_EQ(rig.session().calls, c.sessionCalls) << "a fatal end never logs off";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Logon,
    ::testing::Values(
        LogonCase{"WithTheProfile", true, "Office", false, true, true, {"logon(Office, false)"}, {}},
        LogonCase{"NoProfileKey", true, "Not Found", false, true, true, {"logon()"}, {}},
        LogonCase{"EmptyProfile", true, "", false, true, true, {"logon()"}, {}},
        LogonCase{"MarkerInOtherCaseIsAProfileName", true, "not found", false, true, true,
                  {"logon(not found, false)"}, {}},
        LogonCase{"NoSessionObject", false, "Office", false, true, true, {}, {"Can't Initialize Message Class"}},
        LogonCase{"NamedLogonFails", true, "Office", true, true, true, {"logon(Office, false)"},
                  {"Can't logon with the profile specified"}},
        LogonCase{"NoInbox", true, "Office", false, false, true, {"logon(Office, false)"},
                  {"Can't access Inbox folder", "Can't Initialize Message Class"}},
        LogonCase{"NoMessageCollection", true, "Office", false, true, false, {"logon(Office, false)"},
                  {"Can't access the message collection", "Can't Initialize Message Class"}}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST(Message, UnloadLogsOffOnceAndTheDestructorNever) {
  {
    MessageRig rig;
    rig.logOn();
    // Logging off by hand does not use up the one log-off of unload(), which is still expected
    // below. The record is cleared so that only the calls of unload() are counted.
    EXPECT_FALSE(rig.scanner->logoff());
    rig.session().calls.clear();
    rig.scanner->unload();
    rig.scanner->unload();
    EXPECT_EQ(rig.session().calls, Texts{"logoff()"});
  }
  MessageRig rig;
  rig.logOn();
  // Without unload() the log-on remains the only call: the destructor does not log off.
  rig.scanner.reset();
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office, false)"});
}

TEST(Message, LogsOnOnceForAnyNumberOfScans) {
  MessageRig rig;
  rig.logOn();
  for (int tick = 0; tick < 3; ++tick) EXPECT_FALSE(rig.scan());
  EXPECT_EQ(rig.factory.progIds.size(), 1U);
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office, false)"});
}

TEST(Scan, AnEmptyInboxShowsScanThenReady) {
  MessageRig rig;
  rig.window.options(true, true, true);
  rig.logOn();

  EXPECT_FALSE(rig.scan());
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Scan...", "Ready"}));
  EXPECT_EQ(rig.printer.calls, 0);
  EXPECT_TRUE(rig.printout.printed.empty());
  EXPECT_TRUE(rig.forwarder.kinds.empty());
}

TEST(Scan, AFolderWithoutACollectionLeavesScanStanding) {
  MessageRig rig;
  rig.logOn();
  rig.add("fax-1", true);
  // Done after the log-on, where a missing collection would be fatal. The scan asks the folder
  // again, so the null replaces the collection that the log-on had put into the shared state.
  rig.session().inbox_->messages_ = nullptr;

  EXPECT_FALSE(rig.scan());
  EXPECT_EQ(rig.window.status_.texts, Texts{"Scan..."});
  EXPECT_EQ(rig.state.InboxMessages, nullptr);
}

TEST(Scan, ReadMessagesAreLeftAlone) {
  MessageRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  rig.add("fax-1", true).unread_ = false;
  rig.add("mail-2", false).unread_ = false;

  EXPECT_FALSE(rig.scan());
  // One "Scan..." for the start and one for each of the two messages, although both are read
  // already.
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Scan...", "Scan...", "Scan...", "Ready"}));
  EXPECT_EQ(rig.printer.calls, 0);
  EXPECT_TRUE(rig.printout.printed.empty());
  EXPECT_TRUE(rig.forwarder.kinds.empty());
}

struct DecisionCase {
  const char* name;
  bool allMail;
  bool isFax;
  bool print;
  bool forwardChecked;
  bool forwardEnabled;
  // What the fake forwarder answers when it is handed the fax. With false the fax does not count
  // as handled, and the scan goes on to treat it as a mail.
  bool faxForwardResult;
  // What happened:
  bool faxPrinted;
  // The kinds in the order of the calls. One fax can give two entries: Fax, and then Mail when the
  // first answer was false.
  std::vector<MessageKind> forwarded;
  bool mailPrinted;
  bool read;
};

std::ostream& operator<<(std::ostream& out, const DecisionCase& c) { return out << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

// A fax that is neither printed nor forwarded falls to the mail branch. With printing off, the
// forward on and the answer false, the forwarder is called as Fax and again as Mail, and the
// second call gets it stored as read.
TEST_P(Decision, DispatchesOneUnreadMessage) {
  const DecisionCase& c = GetParam();
  MessageRig rig;
  rig.window.options(c.print, c.allMail, c.forwardChecked, c.forwardEnabled);
  rig.forwarder.result = c.faxForwardResult;
  rig.logOn();
  FakeMailItem& message = rig.add("message-1", c.isFax);

  EXPECT_FALSE(rig.scan());
  EXPECT_EQ(rig.printer.jobs.size(), c.faxPrinted ? 1U : 0U);
  EXPECT_EQ(rig.forwarder.kinds, c.forwarded);
  EXPECT_EQ(rig.printout.printed.size(), c.mailPrinted ? 1U : 0U);
  EXPECT_EQ(message.storedAsRead(), c.read);
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
}

constexpr auto Fax = MessageKind::Fax;
constexpr auto Mail = MessageKind::Mail;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        // name, all mail, fax?, print, forward checked, enabled, FFoward's result
        //   -> fax printed, forwarded as, mail printed, read
        DecisionCase{"AllMailOffFaxIsHandled", false, true, true, true, true, true, true, kinds({Fax}), false, true},
        DecisionCase{"AllMailOffMailIsLeftAlone", false, false, true, true, true, true, false, {}, false, false},
        DecisionCase{"PrintedFaxIsNotPrintedAsMail", true, true, true, false, true, true, true, {}, false, true},
        DecisionCase{"ForwardedFaxIsNotForwardedAsMail", true, true, false, true, true, true, false, kinds({Fax}),
                     false, true},
        DecisionCase{"FaxWithBothOffFallsToTheMailBranch", true, true, false, false, true, true, false, {}, false,
                     false},
        DecisionCase{"FaxForwardNotTrueFallsToTheMailBranch", true, true, false, true, true, false, false,
                     kinds({Fax, Mail}), false, true},
        DecisionCase{"MailPrintedAndForwarded", true, false, true, true, true, true, false, kinds({Mail}), true, true},
        DecisionCase{"MailPrintedForwardNotEnabled", true, false, true, true, false, true, false, {}, true, true},
        DecisionCase{"MailForwardedOnly", true, false, false, true, true, true, false, kinds({Mail}), false, true},
        DecisionCase{"MailWithBothOff", true, false, false, false, true, true, false, {}, false, false}),
    [](const auto& test) { return std::string(test.param.name); });
// clang-format on

TEST(Scan, AnInvalidMethodIsReportedAtEachUnreadMessageAndTheScanGoesOn) {
  MessageRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  rig.add("mail-1", false);
  rig.add("mail-2", false).unread_ = false;
  rig.add("mail-3", false);

  // The method is not a known one, so a box appears for each unread message. Both are then taken
  // as mail, which the options let through and print.
  rig.scan(" EMAIL", "FAX");
  EXPECT_EQ(rig.boxes.shown,
            (Texts{"The Methode for scan is invalid", "The Methode for scan is invalid"}));
  EXPECT_EQ(rig.printout.printed, (Texts{"mail-1", "mail-3"}));
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
}

TEST(Scan, OptionsAreReadLiveAtEachMessage) {
  MessageRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  rig.add("mail-1", false);
  rig.add("mail-2", false);
  // Switches printing off while the first mail is being printed. That page is still completed, and
  // the second mail meets the new setting.
  rig.printout.onPrint = [&] { rig.window.print.checked_ = false; };

  rig.scan();
  EXPECT_EQ(rig.printout.printed, Texts{"mail-1"});
}

TEST(Scan, AFailedStepEndsTheScanOnItsTextAndTheScanGoesOn) {
  MessageRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  FakeMailItem& mail = rig.add("mail-1", false);
  FakeMailItem& fax = rig.add("fax-2", true);
  // Fails the mail's page but not the fax, which goes through a printer of its own.
  rig.printout.failure = "print: mail-1: no default print queue";

  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "print: mail-1: no default print queue");
  EXPECT_FALSE(mail.storedAsRead());
  EXPECT_EQ(rig.forwarder.kinds, kinds({Fax}))
      << "the mail's forwarding waits until its page is printed";
  EXPECT_TRUE(fax.storedAsRead());

  rig.printout.failure.clear();
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
  // The fax was forwarded in the first scan, the mail only in this one, after its page had gone
  // through. Nothing is forwarded twice.
  EXPECT_EQ(rig.forwarder.kinds, kinds({Fax, Mail}));
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.printer.jobs.size(), 1U) << "the fax is read now and not printed again";
}

TEST(Scan, AFailureOfTheMailStorePropagates) {
  MessageRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  rig.add("mail-1", false);
  rig.add("mail-2", false);
  // Counted from 0, so the walk breaks off at the second mail, after the first was printed.
  rig.inbox().failAt = 1;

  EXPECT_THROW(rig.scan(), model::MessagingError);
  EXPECT_EQ(rig.printout.printed, Texts{"mail-1"});

  rig.inbox().failAt.reset();
  rig.scan();
  // The list runs on over both scans: mail-1 appears once, so the second scan did not print it
  // again.
  EXPECT_EQ(rig.printout.printed, (Texts{"mail-1", "mail-2"}));
}

TEST(Scan, AMessageThatCannotBeReadForGoodIsReportedAndTheScanGoesOn) {
  MessageRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  FakeMailItem& broken = rig.add("mail-1", false);
  FakeMailItem& fax = rig.add("fax-2", true);
  FakeMailItem& mail = rig.add("mail-3", false);
  // The closing true makes the error permanent: the message is set aside and the walk goes on to
  // the next one.
  broken.contentError = model::MessagingError("mailstore: mail-1: nested more than 100 levels", true);

  EXPECT_FALSE(rig.scan());
  EXPECT_EQ(rig.window.status_.texts.back(), "mailstore: mail-1: nested more than 100 levels");
  EXPECT_FALSE(broken.storedAsRead());
  EXPECT_EQ(broken.updates, 0);
  EXPECT_TRUE(fax.storedAsRead());
  EXPECT_EQ(rig.printer.jobs.size(), 1U);
  EXPECT_EQ(rig.printout.printed, Texts{"mail-3"});
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.forwarder.kinds, kinds({Fax, Mail}));

  // Not read again in this run: the next scan neither touches it nor fails on it.
  broken.contentError.reset();
  // Although the message could be read now, it stays set aside for the life of this scanner, and
  // no new page is printed.
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
  EXPECT_FALSE(broken.storedAsRead());
  EXPECT_EQ(rig.printout.printed, Texts{"mail-3"});
}

TEST(Scan, ATransientFailureReadingAMessageEndsTheScan) {
  MessageRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  rig.add("mail-1", false).contentError = model::MessagingError("mailstore: imap://host/: the connection was lost");
  rig.add("mail-2", false);

  EXPECT_THROW(rig.scan(), model::MessagingError);
  EXPECT_TRUE(rig.printout.printed.empty());

  // The message added first, which is the one that failed. With its error gone, the next scan
  // handles both mails in their order.
  rig.inbox().items[0]->contentError.reset();
  rig.scan();
  EXPECT_EQ(rig.printout.printed, (Texts{"mail-1", "mail-2"})) << "a transient failure is tried again";
}

}  // namespace
}  // namespace trevasse::testing
