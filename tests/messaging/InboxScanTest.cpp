/*
 * Checks how the inbox scanner logs on, walks the Inbox and recovers from failures, with fake
 * mail, print and window objects around it. A test sets options and delivers messages on its own
 * rig, calls logOn() as a station's first tick would, then calls scan() once for each further
 * tick. Time stands still unless a test moves rig.now, which is how the pauses between log-on
 * tries are measured without waiting. The kind of error decides the outcome: a profile error ends
 * the run, a server that is down is tried at the next tick, a refused log-in waits a growing
 * pause, and a message that fails for good is set aside while the others go on. Between scans the
 * tests swap hooks and answers in the fakes to let the same message fail first and succeed later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/LogonBackoff.h"
#include "messaging/InboxScan.h"
#include "platform/TimeText.h"
#include "support/HandlerRig.h"

namespace trevasse::platform {

// The fields as a failed expectation shows them.
void PrintTo(const HandledMessage& shown, std::ostream* out) {
  *out << "{from '" << shown.from << "', subject '" << shown.subject << "', received '"
       << shown.received << "', sent '" << shown.sent << "', type '" << shown.type << "'}";
}

}  // namespace trevasse::platform

namespace trevasse::testing {
namespace {

using Texts = std::vector<std::string>;

// Type that tells a forwarded fax from other copies in the Outbox; forwarded() compares against
// it, so a change of the type the fax handler stores shows up as "mail" in the expectations.
constexpr const char* kFaxCopyType = "IPM.Document.FaxView.Document";

// The inbox scan with the real handlers over the rig's fakes: what it did is
// read off the print system, the line printer, the Outbox and the messages'
// stored read flags.
class ScanRig : public HandlerRig {
 public:
  // The profile name is what turns up as "logon(Office)" in the recorded session calls, and one
  // target gives the forward handlers somebody to send to. Tests that need another profile
  // overwrite it before logOn().
  ScanRig() {
    config.profile = "Office";
    targetNames({"Ann"});
  }

  void scan() { scanner->scan(); }

  // The mail pages the print system accepted.
  [[nodiscard]] long mailPagesPrinted() const {
    // A refused job leaves its "endDoc" in the recorded operations as well, so the refusals are
    // taken off the count. One refused page and its later reprint record two, and 2 - 1 gives the
    // one page that was accepted.
    const Texts& operations = linePrinter.operations();
    return std::count(operations.begin(), operations.end(), "endDoc") - refusedPages;
  }
  // The sources of the copies in the Outbox, as "fax <subject>" or "mail <subject>".
  [[nodiscard]] Texts forwarded() {
    // Whatever does not carry the fax copy type is listed as mail, and that includes the alerts
    // the station itself puts in the Outbox.
    Texts copies;
    for (const auto& copy : storedCopies()) {
      copies.push_back((copy->type_ == kFaxCopyType ? "fax " : "mail ") + copy->subj);
    }
    return copies;
  }

  // Set by hand in a test that makes the line printer refuse jobs; nothing here counts refusals by
  // itself. It has to stay set after the printer accepts again, because the recorded operations
  // still hold the refused page.
  long refusedPages = 0;
};

// --- Log-on and log-off --------------------------------------------------

struct LogonCase {
  // The defaults describe a log-on where everything is there, so a case names only what it takes
  // away and what must follow.
  const char* name{};
  bool session = true;
  std::optional<std::string> profile{};
  bool logonFails{};
  bool inbox = true;
  bool messages = true;
  Texts sessionCalls{};
  // The boxes expected, in order. A case that lists one or more is also taken to end the program,
  // so a box that does not end it cannot be described here.
  Texts boxes{};
};

// Without this operator googletest would show a failed parameter as its raw bytes.
std::ostream& operator<<(std::ostream& out, const LogonCase& c) { return out << c.name; }

class Logon : public ::testing::TestWithParam<LogonCase> {};

// Builds the faulty surroundings first and logs on last, since the log-on looks at the session,
// the Inbox and its message collection in one go.
TEST_P(Logon, OpensTheSessionOrEndsTheProgram) {
  const LogonCase& c = GetParam();
  ScanRig rig;
  rig.config.profile = c.profile;
  // With no session object there is nothing to hang a hook on or to take the Inbox from, which is
  // why the steps below ask for c.session first.
  if (!c.session) rig.factory.session = nullptr;
  if (c.session && c.logonFails) {
    rig.session().onLogon = [] {
      throw model::ProfileError("logon: Office: no such profile in profiles.ini");
    };
  }
  if (c.session && !c.inbox) rig.session().inbox_ = nullptr;
  // The Inbox is tested before it is followed: a case without an Inbox has no collection to take
  // away.
  if (c.session && c.inbox && !c.messages) rig.session().inbox_->messages_ = nullptr;
  const bool ends = !c.boxes.empty();

  if (ends) {
    EXPECT_THROW(rig.logOn(), FatalEnd);
    // One fatal text even where two boxes are expected: a missing Inbox shows its own box first,
    // and the box after it is the one that ends the program.
    EXPECT_EQ(rig.boxes.fatalTexts.size(), 1U);
  } else {
    rig.logOn();
    // The scanner hands out the very object the factory made, not another one.
    EXPECT_EQ(rig.scanner->session(), rig.factory.session);
  }
  // The session object is asked for once in every case, also where the factory has none to give.
  EXPECT_EQ(rig.factory.progIds, Texts{"Mapi.Session"});
  EXPECT_EQ(rig.boxes.shown, c.boxes);
  if (c.session) {
    EXPECT_EQ(rig.session().calls, c.sessionCalls) << "a fatal end never logs off";
  }
}

const Texts kCantInitialize{"Can't Initialize Message Class"};

// An absent and an empty profile both give "logon()", while "not found" is passed on like any
// other name. The last argument turns the case name into the test name, so the names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Logon,
    ::testing::Values(
        LogonCase{.name = "WithTheProfile", .profile = "Office", .sessionCalls = {"logon(Office)"}},
        LogonCase{.name = "NoProfile", .profile = std::nullopt, .sessionCalls = {"logon()"}},
        LogonCase{.name = "EmptyProfile", .profile = "", .sessionCalls = {"logon()"}},
        LogonCase{.name = "AnyOtherTextIsAProfileName",
                  .profile = "not found",
                  .sessionCalls = {"logon(not found)"}},
        LogonCase{.name = "NoSessionObject",
                  .session = false,
                  .profile = "Office",
                  .boxes = kCantInitialize},
        LogonCase{.name = "NamedLogonFails",
                  .profile = "Office",
                  .logonFails = true,
                  .sessionCalls = {"logon(Office)"},
                  .boxes = {"Can't logon with the profile specified"}},
        LogonCase{.name = "NoInbox",
                  .profile = "Office",
                  .inbox = false,
                  .sessionCalls = {"logon(Office)"},
                  .boxes = {"Can't access Inbox folder", "Can't Initialize Message Class"}},
        LogonCase{
            .name = "NoMessageCollection",
            .profile = "Office",
            .messages = false,
            .sessionCalls = {"logon(Office)"},
            .boxes = {"Can't access the message collection", "Can't Initialize Message Class"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The log-off belongs to unload(), which also lets go of the session; that is why a second call
// finds nothing to log off. Destroying the scanner without unload() leaves the session logged on.
TEST(InboxScan, UnloadLogsOffOnceAndTheDestructorNever) {
  {
    ScanRig rig;
    rig.logOn();
    rig.scanner->unload();
    rig.scanner->unload();
    EXPECT_EQ(rig.session().calls, (Texts{"logon(Office)", "logoff()"}));
    EXPECT_EQ(rig.scanner->session(), nullptr);
  }
  // A second rig, because the first scanner has been unloaded and would have no session left for
  // its destructor to log off.
  ScanRig rig;
  rig.logOn();
  // Destroys the scanner alone. The rig still holds the fake session, so its recorded calls can be
  // read afterwards.
  rig.scanner.reset();
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office)"});
}

// A working session is kept from tick to tick: three scans add neither a session object nor a
// log-on.
TEST(InboxScan, LogsOnOnceForAnyNumberOfScans) {
  ScanRig rig;
  rig.logOn();
  for (int tick = 0; tick < 3; ++tick) rig.scan();
  EXPECT_EQ(rig.factory.progIds.size(), 1U);
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office)"});
}

// --- Log-on that fails, and is tried again ---------------------------------

using std::chrono::seconds;

// A session whose log-on fails with each of `failures` in turn, and then
// goes through; an empty entry stands for a log-on that goes through.
void failLogons(FakeSession& session, std::vector<std::function<void()>> failures) {
  // The list is shared because std::function copies what it holds: with a list by value, each copy
  // of the hook would count its own failures.
  auto left = std::make_shared<std::vector<std::function<void()>>>(std::move(failures));
  session.onLogon = [left] {
    if (left->empty()) return;
    // Copied, not referenced, since the next line destroys the element it came from.
    const std::function<void()> failure = left->front();
    // Taken off before it is run. The failure throws, so an erase after the call would not be
    // reached and the first failure would repeat for good.
    left->erase(left->begin());
    if (failure) failure();
  };
}

// A plain messaging error, which the scanner answers with a new try at the next tick and no pause.
const std::function<void()> kServerDown = [] {
  throw model::MessagingError("imap: fax@mail.example: cannot connect: Connection refused");
};
// The refusal has a type of its own, and that type, not the wording, is what makes the scanner
// wait out a pause.
const std::function<void()> kPasswordRefused = [] {
  throw model::LogonRefused("imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]");
};

TEST(LogonRetry, AServerNotThereYetIsShownAndTriedAgainAtTheNextTickWithoutABox) {
  ScanRig rig;
  rig.window.options(true, false, false);
  // Two failures for the first two tries; the third finds the list empty and goes through.
  failLogons(rig.session(), {kServerDown, kServerDown});
  rig.deliver("fax-1", true);

  rig.logOn();  // the first tick: its log-on fails,
  rig.scan();   // and its scan does not try again
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office)"});
  EXPECT_EQ(rig.window.status_.texts.back(),
            "imap: fax@mail.example: cannot connect: Connection refused; retrying");
  EXPECT_EQ(rig.scanner->session(), nullptr) << "no address book before a log-on went through";

  // The second tick does try again and meets the second failure, so the fax still waits.
  rig.scan();
  EXPECT_EQ(rig.session().calls, (Texts{"logon(Office)", "logon(Office)"}));
  EXPECT_TRUE(rig.printedTitles().empty());

  // The log-on that goes through and the walk happen in the same scan: the fax is printed at this
  // tick and not one later.
  rig.scan();
  EXPECT_EQ(rig.session().calls.size(), 3U);
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-1.tif"});
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(rig.scanner->session(), rig.factory.session);
}

// A server that stays down is one line in the log, not one a tick, and its
// return is told once, with how long it was away.
TEST(LogonRetry, AServerThatStaysDownIsLoggedOnceAndItsReturnOnce) {
  // The log-on at 0 s fails, the scan at 4 s still counts as the first tick and does not try,
  // those at 8 s and 12 s fail, and the one at 16 s goes through. That makes four log-ons, and 16
  // s away counted from the first failure.
  ScanRig rig;
  rig.window.options(true, false, false);
  failLogons(rig.session(), {kServerDown, kServerDown, kServerDown});

  ::testing::internal::CaptureStderr();
  rig.logOn();
  for (int tick = 0; tick < 4; ++tick) {
    rig.now += seconds(4);
    rig.scan();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.session().calls.size(), 4U);
  const std::string down = "imap: fax@mail.example: cannot connect: Connection refused; retrying\n";
  // The first and the last place are the same when the line occurs once, but also when it does not
  // occur at all; the next expectation rules that out.
  EXPECT_EQ(log.find(down), log.rfind(down)) << log;
  EXPECT_NE(log.find(down), std::string::npos) << log;
  EXPECT_NE(log.find("imap: fax@mail.example: logged in again after 16 s\n"), std::string::npos)
      << log;
}

// With a base of 10 s the refusal at 0 s allows a try at 10 s. The server is down then, which
// costs no pause, so the next try is at 14 s. It is refused as the second refusal and waits 20 s:
// nothing at 33 s, and the log-on goes through at 34 s.
TEST(LogonRetry, ARefusalIsTriedAgainOnlyAfterAPauseThatDoublesUntilALogonGoesThrough) {
  ScanRig rig;
  rig.window.options(true, false, false);
  // The pause comes from the session, so it has to be set before the first log-on is refused.
  rig.session().retryBase = seconds(10);
  failLogons(rig.session(), {kPasswordRefused, kServerDown, kPasswordRefused});
  rig.deliver("fax-1", true);
  const auto start = rig.now;
  const auto logons = [&rig] { return rig.session().calls.size(); };

  ::testing::internal::CaptureStderr();
  rig.logOn();
  EXPECT_EQ(
      rig.window.status_.texts.back(),
      "imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]; next try at " +
          platform::clockText(start + seconds(10), rig.now, platform::ClockPrecision::Seconds));
  // Ticks inside the pause keep the reason in view and leave the server alone.
  for (int tick = 0; tick < 9; ++tick) {
    rig.scan();
    rig.now += seconds(1);
  }
  // Nine scans between 0 s and 8 s, and still only the log-on of logOn() itself.
  EXPECT_EQ(logons(), 1U);
  EXPECT_EQ(
      rig.window.status_.texts.back(),
      "imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]; next try at " +
          platform::clockText(start + seconds(10), rig.now, platform::ClockPrecision::Seconds));

  // Once the pause is over the server is down: tried again at the next tick,
  // and the refusals so far still count.
  rig.now = start + seconds(10);
  rig.scan();
  EXPECT_EQ(logons(), 2U);
  EXPECT_NE(rig.window.status_.texts.back().find("; retrying"), std::string::npos);
  rig.now += seconds(4);
  rig.scan();
  EXPECT_EQ(logons(), 3U);
  EXPECT_EQ(
      rig.window.status_.texts.back(),
      "imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]; next try at " +
          platform::clockText(rig.now + seconds(20), rig.now, platform::ClockPrecision::Seconds));
  // The doubled pause is measured from this refusal, not from the start of the test.
  const auto secondRefusal = rig.now;
  rig.now = secondRefusal + seconds(19);
  rig.scan();
  EXPECT_EQ(logons(), 3U) << "the second refusal waits twice the first pause";
  // The capture ends before the log-on that goes through, so the log holds the three failed tries
  // and nothing of the recovery.
  const std::string log = ::testing::internal::GetCapturedStderr();

  rig.now = secondRefusal + seconds(20);
  rig.scan();
  EXPECT_EQ(logons(), 4U);
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-1.tif"});
  EXPECT_TRUE(rig.boxes.shown.empty());

  // The same cause is the same line at every try: no count, no time in it.
  const std::string refusedLine =
      "imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]; next try after a pause\n";
  // Counted one by one because the line must occur exactly twice. The two refusals have the
  // server's absence between them, and a cause that comes back after another one is logged again.
  std::size_t refusedLines = 0;
  for (std::size_t at = log.find(refusedLine); at != std::string::npos;
       at = log.find(refusedLine, at + 1)) {
    ++refusedLines;
  }
  EXPECT_EQ(refusedLines, 2U) << log;
}

// Here the log-on itself went through, and the refusals come out of calls made during the walk.
// They must feed the same pause as a refused log-on, or a station with a stale password would ask
// the server at every tick.
TEST(LogonRetry, ARefusalOnAReconnectDuringAScanWaitsThePauseAndChargesNoMessage) {
  ScanRig rig;
  rig.window.options(true, false, false);
  rig.session().retryBase = seconds(10);
  rig.logOn();
  FakeMailItem& fax = rig.deliver("fax-1", true);
  FakeFolder& inbox = *rig.session().inbox_;
  // One switch for both hooks, captured by reference, so that the server can accept and refuse
  // again without the hooks being replaced.
  bool refuse = true;
  const std::function<void()> refusedWhileOn = [&refuse] {
    if (refuse) kPasswordRefused();
  };
  // Builds the text from the present value of rig.now, so it gives the right time only when it is
  // called before the clock is moved past the refusal.
  const auto nextTryIn = [&rig](seconds pause) {
    return "imap: fax@mail.example: log-in refused: [AUTHENTICATIONFAILED]; next try at " +
           platform::clockText(rig.now + pause, rig.now, platform::ClockPrecision::Seconds);
  };

  // The connection was lost, and opening it again for the listing is refused.
  inbox.onMessages = refusedWhileOn;
  rig.scan();
  // Kept as a starting point, so that the test depends on no fixed number of fetches in a scan.
  const int fetches = inbox.messagesCalls;
  EXPECT_EQ(rig.window.status_.texts.back(), nextTryIn(seconds(10)));
  rig.now += seconds(9);
  rig.scan();
  EXPECT_EQ(inbox.messagesCalls, fetches) << "no tick reaches the server inside the pause";

  // The next refusal comes while a message is read: that message is not
  // failed for good, and the pause doubles.
  rig.now += seconds(1);
  // The listing must work now, or the scan would fail before it reached the message.
  inbox.onMessages = {};
  fax.onReadContent = refusedWhileOn;
  rig.scan();
  // The listing went through in this scan, yet the pause is 20 s and not 10 s: a scan that is
  // broken off by a refusal does not end the run of refusals.
  EXPECT_EQ(rig.window.status_.texts.back(), nextTryIn(seconds(20)));

  refuse = false;
  rig.now += seconds(20);
  rig.scan();
  // The fax is handled at the first scan that may reach it, which shows that the refusal during
  // its reading did not set it aside.
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-1.tif"});
  EXPECT_TRUE(fax.storedAsRead());
  EXPECT_EQ(rig.session().calls, Texts{"logon(Office)"})
      << "the session stays; only the connection logs in again";

  // A scan that reached the server ends the refusals: the next one waits
  // the first pause again.
  refuse = true;
  inbox.onMessages = refusedWhileOn;
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), nextTryIn(seconds(10)));
}

// The same type of error is treated in two ways: with a profile named in the configuration it
// becomes a box and a fatal end, and without one it leaves logOn() unchanged and shows no box.
TEST(LogonRetry, AProfileThatCannotWorkStaysFatalWhileTheDefaultProfilesErrorPropagates) {
  ScanRig rig;
  failLogons(rig.session(), {[] { throw model::ProfileError("logon: Office: no Store"); }});
  EXPECT_THROW(rig.logOn(), FatalEnd);
  EXPECT_EQ(rig.boxes.fatalTexts, Texts{"Can't logon with the profile specified"});
  EXPECT_EQ(rig.boxes.reasons, Texts{"logon: Office: no Store"}) << "the box says why";

  ScanRig unnamed;
  // No name at all, in place of the "Office" the rig starts with.
  unnamed.config.profile.reset();
  failLogons(unnamed.session(), {[] { throw model::ProfileError("logon: no default profile"); }});
  EXPECT_THROW(unnamed.logOn(), model::ProfileError);
  EXPECT_TRUE(unnamed.boxes.shown.empty());
}

// Asks the pause directly, without a scanner. Times are passed in, so an hour's wait costs
// nothing.
TEST(LogonBackoff, EachRefusalDoublesThePauseUpToAnHourAndASuccessStartsAfresh) {
  struct Case {
    int base;
    std::vector<int> pauses;
  };
  // From a base of 1 the eleven doublings reach 2048, and the next would be 4096, which is cut to
  // 3600. From 1000 the cut comes at the third refusal, where 4000 would be due.
  const Case cases[] = {
      {1, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600}},
      {60, {60, 120, 240, 480, 960, 1920, 3600, 3600}},
      {1000, {1000, 2000, 3600}},
      // A base longer than an hour is the profile's wish and stays.
      {7200, {7200, 7200}},
  };
  for (const Case& c : cases) {
    base::LogonBackoff backoff;
    const auto start = std::chrono::system_clock::from_time_t(1'800'000'000);
    auto now = start;
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      // At exactly the time the last refusal gave, a try is allowed; one second earlier, as
      // checked below, it is not.
      EXPECT_TRUE(backoff.allows(now));
      const auto next = backoff.refused(now, seconds(c.base));
      EXPECT_EQ(next - now, seconds(c.pauses[i])) << "base " << c.base << ", refusal " << i + 1;
      EXPECT_FALSE(backoff.allows(next - seconds(1)));
      // The next refusal falls on the first moment a try is allowed, so the pauses follow each
      // other without a gap.
      now = next;
    }
    // A success lifts the pause still running and forgets the count, so the next refusal waits the
    // bare base again.
    backoff.succeeded();
    EXPECT_TRUE(backoff.allows(now));
    EXPECT_EQ(backoff.refused(now, seconds(c.base)) - now, seconds(c.base));
  }
}

// --- The walk --------------------------------------------------------------

TEST(Scan, AnEmptyInboxShowsScanThenReady) {
  ScanRig rig;
  rig.window.options(true, true, true);
  rig.logOn();

  rig.scan();
  // The whole list is compared, so a text shown in between would fail the test too.
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Scan...", "Ready"}));
  EXPECT_EQ(rig.filePrinter.calls, 0);
  EXPECT_TRUE(rig.linePrinter.operations().empty());
  EXPECT_TRUE(rig.outbox().added.empty());
}

// The scan stops without going on to "Ready", so the text it began with is what remains, and the
// fax waiting in the folder is not touched.
TEST(Scan, AFolderWithoutACollectionLeavesScanStanding) {
  ScanRig rig;
  rig.logOn();
  rig.deliver("fax-1", true);
  // Taken away after the log-on, because a log-on that finds no collection ends the program.
  rig.session().inbox_->messages_ = nullptr;

  rig.scan();
  EXPECT_EQ(rig.window.status_.texts, Texts{"Scan..."});
  EXPECT_EQ(rig.filePrinter.calls, 0);
}

TEST(Scan, ReadMessagesAreLeftAlone) {
  ScanRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  rig.deliver("fax-1", true).unread_ = false;
  rig.deliver("mail-2", false).unread_ = false;

  rig.scan();
  // "Scan..." is set once at the start and once more for each of the two messages, although both
  // are passed over: 1 + 2, then "Ready".
  EXPECT_EQ(rig.window.status_.texts, (Texts{"Scan...", "Scan...", "Scan...", "Ready"}));
  EXPECT_EQ(rig.filePrinter.calls, 0);
  EXPECT_TRUE(rig.linePrinter.operations().empty());
  EXPECT_TRUE(rig.outbox().added.empty());
}

// One row of the decision table: the switches in the window, the kind of message, and what must
// have come of it.
struct DecisionCase {
  const char* name{};
  bool allMail{};
  bool isFax{};
  bool print{};
  bool forwardChecked{};
  // The forward switch counts only when it is both checked and enabled; a checked box that is
  // greyed out forwards nothing.
  bool forwardEnabled = true;
  // What happened:
  Texts faxesPrinted{};
  long mailPages{};
  Texts forwarded{};
  bool read{};
};

std::ostream& operator<<(std::ostream& out, const DecisionCase& c) { return out << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

// One message, one scan. The prints, the copies and the read flag are all compared in every case,
// so a message handled by two handlers of the same kind, or marked read with nothing done, fails.
TEST_P(Decision, HandsOneUnreadMessageToTheHandlersThatAreOn) {
  const DecisionCase& c = GetParam();
  ScanRig rig;
  rig.window.options(c.print, c.allMail, c.forwardChecked, c.forwardEnabled);
  rig.logOn();
  FakeMailItem& message = rig.deliver("message-1", c.isFax);

  rig.scan();
  EXPECT_EQ(rig.printedTitles(), c.faxesPrinted);
  EXPECT_EQ(rig.mailPagesPrinted(), c.mailPages);
  EXPECT_EQ(rig.forwarded(), c.forwarded);
  EXPECT_EQ(message.storedAsRead(), c.read);
  // Leaving a message alone is no failure: the scan ends on "Ready" in those cases as well.
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
}

// The attachment the rig gives a delivered fax is named after the message, hence "message-1" with
// ".tif".
const Texts kFaxPage{"message-1.tif"};

// Two rules run through the rows. A fax goes to the fax handlers even with all mail on, so it is
// not printed or forwarded a second time as mail. And a message becomes read just where at least
// one handler took it, so that one with nothing to do for it stays unread.
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(DecisionCase{.name = "AllMailOffFaxIsHandled",
                                   .allMail = false,
                                   .isFax = true,
                                   .print = true,
                                   .forwardChecked = true,
                                   .faxesPrinted = kFaxPage,
                                   .forwarded = {"fax message-1"},
                                   .read = true},
                      DecisionCase{.name = "AllMailOffMailIsLeftAlone",
                                   .allMail = false,
                                   .isFax = false,
                                   .print = true,
                                   .forwardChecked = true,
                                   .read = false},
                      DecisionCase{.name = "PrintedFaxIsNotPrintedAsMail",
                                   .allMail = true,
                                   .isFax = true,
                                   .print = true,
                                   .forwardChecked = false,
                                   .faxesPrinted = kFaxPage,
                                   .read = true},
                      DecisionCase{.name = "ForwardedFaxIsNotForwardedAsMail",
                                   .allMail = true,
                                   .isFax = true,
                                   .print = false,
                                   .forwardChecked = true,
                                   .forwarded = {"fax message-1"},
                                   .read = true},
                      DecisionCase{.name = "FaxWithBothOffIsLeftAlone",
                                   .allMail = true,
                                   .isFax = true,
                                   .print = false,
                                   .forwardChecked = false,
                                   .read = false},
                      DecisionCase{.name = "FaxForwardCheckedButNotEnabledIsOnlyPrinted",
                                   .allMail = true,
                                   .isFax = true,
                                   .print = true,
                                   .forwardChecked = true,
                                   .forwardEnabled = false,
                                   .faxesPrinted = kFaxPage,
                                   .read = true},
                      DecisionCase{.name = "MailPrintedAndForwarded",
                                   .allMail = true,
                                   .isFax = false,
                                   .print = true,
                                   .forwardChecked = true,
                                   .mailPages = 1,
                                   .forwarded = {"mail message-1"},
                                   .read = true},
                      DecisionCase{.name = "MailPrintedForwardNotEnabled",
                                   .allMail = true,
                                   .isFax = false,
                                   .print = true,
                                   .forwardChecked = true,
                                   .forwardEnabled = false,
                                   .mailPages = 1,
                                   .read = true},
                      DecisionCase{.name = "MailForwardedOnly",
                                   .allMail = true,
                                   .isFax = false,
                                   .print = false,
                                   .forwardChecked = true,
                                   .forwarded = {"mail message-1"},
                                   .read = true},
                      DecisionCase{.name = "MailWithBothOff",
                                   .allMail = true,
                                   .isFax = false,
                                   .print = false,
                                   .forwardChecked = false,
                                   .read = false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Scan, AnInvalidMethodIsReportedAtEachUnreadMessageAndTheScanGoesOn) {
  ScanRig rig;
  rig.window.options(true, true, false);
  // The leading space is the point: the method is compared as it stands, and " EMAIL" is not
  // accepted.
  rig.config.scanRule = {.method = " EMAIL", .param = "FAX"};
  rig.logOn();
  FakeMailItem& first = rig.deliver("mail-1", false);
  rig.deliver("mail-2", false).unread_ = false;
  FakeMailItem& third = rig.deliver("mail-3", false);

  rig.scan();
  // Three messages but two boxes, since the read one in the middle is passed over before the rule
  // is applied.
  EXPECT_EQ(rig.boxes.shown,
            (Texts{"The Methode for scan is invalid", "The Methode for scan is invalid"}));
  // A rule that cannot be applied finds no fax, so with all mail on both unread messages are
  // printed as mail.
  EXPECT_EQ(rig.mailPagesPrinted(), 2);
  EXPECT_TRUE(first.storedAsRead());
  EXPECT_TRUE(third.storedAsRead());
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
}

TEST(Scan, OptionsAreReadLiveAtEachMessage) {
  ScanRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  FakeMailItem& first = rig.deliver("mail-1", false);
  FakeMailItem& second = rig.deliver("mail-2", false);
  // Fires while the first mail is being marked read, after its page and before the second mail is
  // looked at. The second then finds printing and forwarding both off and stays unread.
  first.onSetUnread = [&](bool) { rig.window.print.checked_ = false; };

  rig.scan();
  EXPECT_EQ(rig.mailPagesPrinted(), 1);
  EXPECT_TRUE(first.storedAsRead());
  EXPECT_FALSE(second.storedAsRead());
}

TEST(Scan, AFailedStepEndsTheScanOnItsTextAndTheScanGoesOn) {
  ScanRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  FakeMailItem& mail = rig.deliver("mail-1", false);
  FakeMailItem& fax = rig.deliver("fax-2", true);
  // A transient refusal, so the page is owed and is tried again at the next scan.
  rig.linePrinter.refuseJobs(
      base::Outcome::transient("print: Trevasse mail: no default print queue"));
  rig.refusedPages = 1;

  rig.scan();
  // The fax after it succeeded, but the text of the failed step is kept to the end and takes the
  // place of "Ready".
  EXPECT_EQ(rig.window.status_.texts.back(), "print: Trevasse mail: no default print queue");
  EXPECT_FALSE(mail.storedAsRead());
  EXPECT_EQ(rig.forwarded(), (Texts{"mail mail-1", "fax fax-2"}))
      << "the mail's copy does not wait for its page";
  EXPECT_TRUE(fax.storedAsRead());

  rig.linePrinter.acceptJobs();
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
  // Two pages were sent to the printer over both scans and one was refused, which leaves one.
  EXPECT_EQ(rig.mailPagesPrinted(), 1);
  EXPECT_EQ(rig.forwarded(), (Texts{"mail mail-1", "fax fax-2"})) << "each copy once";
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-2.tif"}) << "the fax is read now and not printed again";
}

TEST(Scan, AFailureOfTheMailStorePropagates) {
  ScanRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  FakeMailItem& first = rig.deliver("mail-1", false);
  FakeMailItem& second = rig.deliver("mail-2", false);
  // The position counts from 0, so the first mail is handled and the walk breaks at the second.
  rig.inbox().failAt = 1;

  // A failure of the store itself is not charged to a message: it leaves scan() as an exception,
  // and what was finished before it stays finished.
  EXPECT_THROW(rig.scan(), model::MessagingError);
  EXPECT_TRUE(first.storedAsRead());
  EXPECT_FALSE(second.storedAsRead());

  rig.inbox().failAt.reset();
  rig.scan();
  // Two pages over both scans: the first mail was marked read before the failure and is not
  // printed again.
  EXPECT_EQ(rig.mailPagesPrinted(), 2);
  EXPECT_TRUE(second.storedAsRead());
}

TEST(Scan, AMessageThatCannotBeReadForGoodIsReportedAndTheScanGoesOn) {
  ScanRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  FakeMailItem& broken = rig.deliver("mail-1", false);
  FakeMailItem& fax = rig.deliver("fax-2", true);
  FakeMailItem& mail = rig.deliver("mail-3", false);
  // The second argument marks the error as final. Without it the same error would break off the
  // scan and be tried again.
  broken.contentError =
      model::MessagingError("mailstore: mail-1: nested more than 100 levels", true);

  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "mailstore: mail-1: nested more than 100 levels");
  EXPECT_FALSE(broken.storedAsRead());
  // Nothing is written back to the message, so it stays as it was for other mail programs.
  EXPECT_EQ(broken.updates, 0);
  EXPECT_TRUE(fax.storedAsRead());
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-2.tif"});
  EXPECT_EQ(rig.mailPagesPrinted(), 1);
  EXPECT_TRUE(mail.storedAsRead());
  EXPECT_EQ(rig.forwarded(), (Texts{"fax fax-2", "mail mail-3"}));

  // Not read again in this run: the next scans do not touch it, but its
  // reason stays in view while it stays unread, instead of "Ready".
  const int reads = broken.contentReads;
  // Reading would work from here on, so an unchanged count of reads shows that the scanner did not
  // try, not that it tried and failed.
  broken.contentError.reset();
  rig.scan();
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "mailstore: mail-1: nested more than 100 levels");
  EXPECT_EQ(broken.contentReads, reads);
  EXPECT_FALSE(broken.storedAsRead());
  EXPECT_EQ(rig.mailPagesPrinted(), 1);

  // A failure of this scan comes before it; once someone has read the
  // message elsewhere, it is no longer the station's.
  rig.deliver("mail-4", false);
  // Two reasons compete now, the old message's and the new printer failure, and the new one is
  // shown.
  rig.linePrinter.refuseJobs(base::Outcome::transient("print: Trevasse mail: no queue"));
  rig.refusedPages = 1;
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "print: Trevasse mail: no queue");
  rig.linePrinter.acceptJobs();
  broken.unread_ = false;
  rig.scan();
  EXPECT_EQ(rig.window.status_.texts.back(), "Ready");
  // The pages sent were mail-3, the refused mail-4 and mail-4 again: 3 - 1 gives two.
  EXPECT_EQ(rig.mailPagesPrinted(), 2);
}

// A message that fails for good at a chosen point of its handling, and the kind the window must
// show for it.
struct RefusedCase {
  const char* name{};
  bool isFax{};
  // How many reads of its content go through before they fail for good.
  int readsThatWork{};
  const char* type{};  // what the type field shows
};

std::ostream& operator<<(std::ostream& out, const RefusedCase& c) { return out << c.name; }

class RefusedMessage : public ::testing::TestWithParam<RefusedCase> {};

// The person at the station sees which message was refused as far as its
// listing tells, without its content (which is what failed) being read again
// for it: the time it was received, and its kind once the scan could tell it.
// The message handled before it does not stay in the fields.
TEST_P(RefusedMessage, IsShownByItsReceivedTimeAndKind) {
  const RefusedCase& c = GetParam();
  ScanRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  // Handled first, with a sender of its own, to fill the window's fields with something that must
  // be gone afterwards.
  FakeMailItem& before = rig.deliver("fax-1", true);
  before.sender_ = std::make_shared<FakeAddressEntry>("FAX", "Ann Sender", "+4930123");
  FakeMailItem& refused = rig.deliver("message-2", c.isFax);
  refused.sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ben", "ben@example.com");
  refused.timeSent_ = kSent;
  refused.timeReceived_ = kReceived;
  int reads = 0;
  refused.onReadContent = [&reads, &c] {
    // Counts before it compares: with 0 the first read throws, with 1 the first goes through and
    // the second throws.
    if (++reads > c.readsThatWork)
      throw model::MessagingError("mailstore: message-2: larger than the limit", true);
  };

  rig.scan();
  // An assertion that stops the test, because cleared fields prove nothing if no earlier message
  // had filled them.
  ASSERT_TRUE(before.storedAsRead());
  EXPECT_FALSE(refused.storedAsRead());
  EXPECT_EQ(rig.window.status_.texts.back(), "mailstore: message-2: larger than the limit");
  // The sender, subject and sent time are expected empty although the fake message has a sender
  // and a sent time; only what is named here may be shown.
  EXPECT_EQ(rig.window.shown(),
            (platform::HandledMessage{.received = platform::timeText(kReceived), .type = c.type}));

  // The next scan passes it over and leaves it in view.
  const std::size_t shown = rig.window.handled.size();
  rig.scan();
  EXPECT_EQ(rig.window.handled.size(), shown);
  EXPECT_EQ(rig.window.status_.texts.back(), "mailstore: message-2: larger than the limit");
}

// Without a single good read the kind is not known and the neutral "Message" is shown. With one,
// the scan has already told fax from mail when the next read fails.
INSTANTIATE_TEST_SUITE_P(
    Scan, RefusedMessage,
    ::testing::Values(
        RefusedCase{
            .name = "BeforeItsKindIsTold", .isFax = true, .readsThatWork = 0, .type = "Message"},
        RefusedCase{
            .name = "AfterItWasTakenForAFax", .isFax = true, .readsThatWork = 1, .type = "Fax"},
        RefusedCase{
            .name = "AfterItWasTakenForAMail", .isFax = false, .readsThatWork = 1, .type = "Mail"}),
    [](const auto& test) { return std::string(test.param.name); });

// A message that crashed the station twice (the crash records are written
// by the crash handler, in this form) is never read again: not printed, not
// forwarded, not even parsed to name it. It is told once, by log and alert,
// and the faxes behind it print; a restart sets it aside again, quietly.
TEST(Scan, AMessageThatCrashedTheStationTwiceIsSetAsideAndTheFaxBehindItPrints) {
  ScanRig rig;
  rig.window.options(true, true, true);
  // Where the alert goes; it is stored in the Outbox like other copies, so the list of forwarded
  // messages shows it too.
  rig.session().alertAddress_ = "it@example.com";
  // Two records name fax-1, with one of mail-9 between them, so the count goes by message and not
  // by neighbouring lines. The later fax-1 record carries 6, the signal the log is expected to
  // name. The file has to be there before logOn().
  writeFile(journal::CrashHistory::fileNextTo(rig.journalFile()),
            "crash\tfax-1\t11\tend\ncrash\tmail-9\t11\tend\ncrash\tfax-1\t6\tend\n");
  FakeMailItem& crashing = rig.deliver("fax-1", true);
  FakeMailItem& behind = rig.deliver("fax-2", true);
  rig.logOn();

  ::testing::internal::CaptureStderr();
  rig.scan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(crashing.contentReads, 0) << "nothing of it is read";
  EXPECT_FALSE(crashing.storedAsRead());
  EXPECT_TRUE(behind.storedAsRead());
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-2.tif"});
  EXPECT_NE(log.find("read: message fax-1: the station crashed 2 times while working on it (the "
                     "last time on signal 6"),
            std::string::npos)
      << log;
  // Adds up a true or false for each stored copy, so it gives the number of alerts whatever else
  // is in the Outbox.
  const auto alerts = [&rig] {
    long count = 0;
    for (const auto& copy : rig.storedCopies())
      count += copy->subj.find("could not be read") != std::string::npos;
    return count;
  };
  EXPECT_EQ(alerts(), 1);
  // The alert comes first because fax-1 stands before fax-2 in the Inbox, and it counts as mail
  // since it does not have the fax copy type.
  EXPECT_EQ(rig.forwarded(),
            (Texts{"mail Trevasse Office: a message could not be read", "fax fax-2"}));

  // It stays in view for the person at the station while it waits unread.
  rig.scan();
  EXPECT_NE(rig.window.status_.texts.back().find("message fax-1: the station crashed 2 times"),
            std::string::npos)
      << rig.window.status_.texts.back();
  // The new run must log on again. It finds the crash records still there, and also that the alert
  // has gone out.
  rig.restart();
  rig.logOn();
  ::testing::internal::CaptureStderr();
  rig.scan();
  const std::string afterRestart = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(crashing.contentReads, 0);
  EXPECT_FALSE(crashing.storedAsRead());
  EXPECT_EQ(afterRestart.find("crashed"), std::string::npos) << afterRestart;
  EXPECT_EQ(alerts(), 1) << "told once";
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-2.tif"});
}

// The server numbers its folder anew (a new UIDVALIDITY) while the fax's
// job prints, and a restart comes in between: the fax under its new
// identity is the same message, known by its content, so its job is
// followed to its end and nothing is printed again. Another message with
// other content is no such message.
TEST(Scan, AFaxTheServerNumberedAnewWhileItPrintedIsFollowedNotPrintedAgain) {
  ScanRig rig;
  rig.window.options(true, false, false);
  // The job is accepted but not finished, so the fax cannot be marked read yet and is still open
  // at the restart.
  rig.filePrinter.progress = {.stage = platform::JobProgress::Stage::Underway};
  // A fax with one attachment, order.tif, delivered under `identity`.
  const auto deliverFax = [&rig](const std::string& identity, const std::string& attachment,
                                 const std::string& digest) -> FakeMailItem& {
    // The return type is spelled out above because a lambda would otherwise return a copy, and the
    // test would watch the wrong object.
    FakeMailItem& fax = rig.deliver(identity, true);
    // Replaces the attachment the rig names after the identity; the file name must stay the same
    // when the identity changes.
    fax.attachments_ = std::make_shared<FakeAttachmentCollection>();
    fax.attachments_->add(attachment, "II*");
    fax.digest_ = digest;
    return fax;
  };
  deliverFax("INBOX;UIDVALIDITY=42/;UID=1", "order.tif", "digest-of-the-fax");
  rig.logOn();
  rig.scan();
  // Stops here if the first run printed nothing, since there would be no job to follow.
  ASSERT_EQ(rig.printedTitles(), Texts{"order.tif"});

  rig.restart();
  // The old identity is gone from the folder, as it is on a server that has numbered anew.
  rig.inbox().items.clear();
  FakeMailItem& after =
      deliverFax("INBOX;UIDVALIDITY=43/;UID=101", "order.tif", "digest-of-the-fax");
  FakeMailItem& other =
      deliverFax("INBOX;UIDVALIDITY=43/;UID=102", "invoice.tif", "digest-of-another-fax");
  rig.logOn();
  ::testing::internal::CaptureStderr();
  rig.scan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the same message as INBOX;UIDVALIDITY=42/;UID=1"), std::string::npos) << log;
  // The first title dates from before the restart. Only invoice.tif is added, so the fax with the
  // known digest was not sent to the printer a second time.
  EXPECT_EQ(rig.printedTitles(), (Texts{"order.tif", "invoice.tif"}));

  // With the jobs finished, one more scan marks both faxes read: the followed one under its new
  // identity and the new one.
  rig.filePrinter.progress = {.stage = platform::JobProgress::Stage::Completed};
  rig.scan();
  EXPECT_TRUE(after.storedAsRead());
  EXPECT_TRUE(other.storedAsRead());
  EXPECT_EQ(rig.printedTitles().size(), 2U);
}

TEST(Scan, ATransientFailureReadingAMessageEndsTheScan) {
  ScanRig rig;
  rig.window.options(true, true, false);
  rig.logOn();
  FakeMailItem& first = rig.deliver("mail-1", false);
  // No second argument, so the error is not final and says nothing against the message itself.
  first.contentError = model::MessagingError("mailstore: imap://host/: the connection was lost");
  FakeMailItem& second = rig.deliver("mail-2", false);

  // The mail behind it is not reached either, and so no page has been started.
  EXPECT_THROW(rig.scan(), model::MessagingError);
  EXPECT_TRUE(rig.linePrinter.operations().empty());

  first.contentError.reset();
  rig.scan();
  EXPECT_EQ(rig.mailPagesPrinted(), 2) << "a transient failure is tried again";
  EXPECT_TRUE(first.storedAsRead());
  EXPECT_TRUE(second.storedAsRead());
}

// With "Proceed with all mail" off an unread mail stays in the Inbox for good;
// the rule cannot change during the run, so it is judged once.
TEST(Scan, AMailFoundNotToBeAFaxIsNotReadAgainAtLaterTicks) {
  ScanRig rig;
  // Printing and forwarding are on and all mail is off, so the mail has to be read to see that it
  // is no fax, and is then left.
  rig.window.options(true, false, true);
  rig.logOn();
  FakeMailItem& mail = rig.deliver("mail-1", false);
  FakeMailItem& fax = rig.deliver("fax-2", true);

  rig.scan();
  const int readsAfterTheFirstTick = mail.contentReads;
  // Makes sure the count means something: if it were 0, the later comparison would hold without
  // the mail having been judged.
  EXPECT_GT(readsAfterTheFirstTick, 0);
  EXPECT_TRUE(fax.storedAsRead());
  rig.scan();
  rig.scan();
  EXPECT_EQ(mail.contentReads, readsAfterTheFirstTick);
  EXPECT_FALSE(mail.storedAsRead());

  // Turned on later, the mail is handled all the same.
  rig.window.printAllMail.checked_ = true;
  rig.scan();
  EXPECT_EQ(rig.mailPagesPrinted(), 1);
  EXPECT_TRUE(mail.storedAsRead());
}

TEST(Scan, AFaxPrintedButNotYetForwardedStaysUnreadAndIsNotPrintedAgain) {
  ScanRig rig;
  rig.window.options(true, false, true);
  rig.logOn();
  FakeMailItem& fax = rig.deliver("fax-1", true);
  // The copy cannot be stored while the print goes through, which leaves the fax with one of its
  // two steps done.
  rig.outbox().addError = model::MessagingError("outbox: Outbox: smtp server down");

  rig.scan();
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-1.tif"});
  EXPECT_FALSE(fax.storedAsRead());
  // The step and the message are put in front of the store's own text, so the window tells what
  // was being done.
  EXPECT_EQ(rig.window.status_.texts.back(), "forward: fax-1: outbox: Outbox: smtp server down");

  // Once the copy can be stored, the fax is complete, and nothing is printed again.
  rig.outbox().addError.reset();
  rig.scan();
  // Still one title: the finished print is remembered while the copy is tried again.
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-1.tif"});
  EXPECT_EQ(rig.forwarded(), Texts{"fax fax-1"});
  EXPECT_TRUE(fax.storedAsRead());
}

// A printer that is down, or refuses the fax for good, does not keep the copy
// from the colleagues; the fax is read only once it is printed too.
TEST(Scan, APrintThatFailsDoesNotHoldBackTheCopy) {
  for (const FakeFilePrinter::Kind refusal :
       {FakeFilePrinter::Kind::Transient, FakeFilePrinter::Kind::Permanent}) {
    const bool permanent = refusal == FakeFilePrinter::Kind::Permanent;
    SCOPED_TRACE(permanent ? "refused for good" : "refused for now");
    // A fresh rig for each kind of refusal, so that what is remembered of one fax cannot reach the
    // other.
    ScanRig rig;
    rig.window.options(true, false, true);
    rig.logOn();
    FakeMailItem& fax = rig.deliver("fax-1", true);
    rig.filePrinter.answer = refusal;

    rig.scan();
    EXPECT_EQ(rig.forwarded(), Texts{"fax fax-1"});
    EXPECT_FALSE(fax.storedAsRead());

    rig.filePrinter.answer = FakeFilePrinter::Kind::Done;
    rig.scan();
    EXPECT_EQ(rig.forwarded(), Texts{"fax fax-1"}) << "the copy goes once";
    // The printer works again, but only the fax refused for now is printed; the one refused for
    // good is not sent again and therefore stays unread.
    EXPECT_EQ(rig.printedTitles(), permanent ? Texts{} : Texts{"fax-1.tif"});
    EXPECT_EQ(fax.storedAsRead(), !permanent);
  }
}

// A handler that meets what the mail store does not give fails its step; the
// station goes on with the next message instead of ending.
TEST(Scan, AMessageWithoutAttachmentsFailsItsStepsAndTheNextOneIsHandled) {
  ScanRig rig;
  rig.window.options(true, true, true);
  rig.logOn();
  FakeMailItem& broken = rig.deliver("fax-1", true);
  // An Inbox item with no attachment collection at all, which is not the same as an empty one.
  broken.attachments_ = nullptr;
  FakeMailItem& fax = rig.deliver("fax-2", true);

  rig.scan();
  // The failure goes to the status line and not into a box, which would stop an unattended station
  // until someone closed it.
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(rig.window.status_.texts.back(), "Cant access the attachment collection of the fax");
  EXPECT_FALSE(broken.storedAsRead());
  EXPECT_EQ(rig.printedTitles(), Texts{"fax-2.tif"});
  EXPECT_EQ(rig.forwarded(), Texts{"fax fax-2"});
  EXPECT_TRUE(fax.storedAsRead());
}

}  // namespace
}  // namespace trevasse::testing
