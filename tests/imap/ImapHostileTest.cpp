// The client against a server that misbehaves on purpose: every bad
// behaviour must end in a clear error within its deadline, with the memory
// of the process bounded. Each case runs in a forked child, which measures
// its own peak RSS growth with getrusage and reports it with the outcome.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "ImapTestSupport.h"
#include "model/MessagingError.h"
#include "platform/TextUtil.h"
#include "support/imap-hostile/HostileServer.h"

namespace trevasse::mailstore::imap {
namespace {

using std::chrono::steady_clock;

// Crosses the pipe in inChild() as four lines of text in a fixed order: growth, permanent as 1 or
// 0, error, result. A new field has to be added to both the writing and the reading side, at the
// same place in that order.
struct Outcome {
  std::string error;  // empty when the calls went through
  bool permanent = false;
  long rssGrowthKb = 0;
  std::string result;
};

// ru_maxrss is a high-water mark, in KiB on Linux, and does not fall when memory is freed. The
// difference of two calls therefore shows only growth beyond the earlier peak, not what is in use
// at the moment.
long peakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the calls give, as one line of text.
using Calls = std::function<std::string(ImapConnection&)>;

// Forks, makes the connection and runs the calls in the child, and rebuilds the child's Outcome
// from the text it writes to a pipe. With a process for each run, the high-water mark of one case
// cannot hide the growth of the next. A MessagingError becomes part of the Outcome, while a failed
// pipe or fork or a child that dies is thrown as a runtime_error.
Outcome inChild(const ImapOptions& options, const Calls& calls) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("no pipe");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  // The child holds copies of the test's objects and of the test runner. It leaves through _exit,
  // so that neither their destructors nor the runner's exit handlers run a second time.
  if (child == 0) {
    ::close(pipeFds[0]);
    // Taken before the connection is made, so that opening and logging in count towards the growth
    // as well as the calls.
    long before = peakRssKb();
    Outcome outcome;
    try {
      ImapConnection imap(options);
      outcome.result = calls(imap);
    } catch (const model::MessagingError& error) {
      outcome.error = error.what();
      outcome.permanent = error.permanent();
    }
    // Line breaks separate the fields, so the error and the result must each be a single line.
    // That is why perform() passes message text through escapeForLog(), which shows CR LF as the
    // visible characters \r\n.
    std::string report = std::to_string(peakRssKb() - before) + "\n" +
                         (outcome.permanent ? "1" : "0") + "\n" + outcome.error + "\n" +
                         outcome.result + "\n";
    // write() may take only part of the report, so the loop goes on from the first byte not yet
    // written.
    for (std::size_t at = 0; at < report.size();) {
      ssize_t n = ::write(pipeFds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buffer[4096];
  // read() gives 0 only once every write end of the pipe is closed, so the parent has to close its
  // own copy first or it would wait here forever. Reading comes before waitpid() because a child
  // whose report overfills the pipe blocks until somebody reads it.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or was killed must not pass for one that ended in a clear error: the
  // exception fails the test and gives the raw wait status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child died: status " + std::to_string(status));
  }
  std::istringstream lines(report);
  Outcome outcome;
  std::string line;
  std::getline(lines, line);
  outcome.rssGrowthKb = std::stol(line);
  std::getline(lines, line);
  outcome.permanent = line == "1";
  std::getline(lines, outcome.error);
  std::getline(lines, outcome.result);
  return outcome;
}

// The UIDs in the order of the listing, with single spaces between them, such as "1 2 3"; an empty
// listing gives an empty string.
std::string uidsOf(const FolderListing& listing) {
  std::string text;
  for (const MessageSummary& m : listing.messages)
    text += (text.empty() ? "" : " ") + std::to_string(m.uid);
  return text;
}

// The calls are named by value so that the table of cases can hold them as plain data; perform()
// turns each into calls on the connection.
enum class Call { Open, List, FetchOne, FetchTwo, MarkOne, ListThenMarkOne, Everything };

// Gives what the calls returned as one line for Outcome::result. Errors are not caught here: a
// MessagingError passes through to inChild(), which records it.
std::string perform(Call call, ImapConnection& imap) {
  switch (call) {
    case Call::Open:
      imap.open();
      return "open";
    case Call::List:
      return uidsOf(imap.listMessages());
    case Call::FetchOne:
    // Both list first, since fetchRaw() needs the UIDVALIDITY that the listing carries; they
    // differ only in asking for UID 1 or UID 2.
    case Call::FetchTwo: {
      FolderListing listing = imap.listMessages();
      std::optional<std::string> raw =
          imap.fetchRaw(listing.uidValidity, call == Call::FetchOne ? 1 : 2);
      return raw ? platform::escapeForLog(*raw) : "nothing";
    }
    case Call::MarkOne:
      return imap.setSeen(imap.uidValidity(), 1, true) ? "marked" : "gone";
    // The listing has a statement of its own, so that it is sure to come before the marking.
    case Call::ListThenMarkOne: {
      std::string listed = uidsOf(imap.listMessages());
      return listed + " | " + (imap.setSeen(imap.uidValidity(), 1, true) ? "marked" : "gone");
    }
    // Lists, fetches and marks UID 1, then lists again. Against the well-behaved server the first
    // listing is "1 2 3" and the last "2 3", which shows that the mark took effect.
    case Call::Everything: {
      FolderListing listing = imap.listMessages();
      std::string text = uidsOf(listing) + " | " + *imap.fetchRaw(listing.uidValidity, 1);
      text += imap.setSeen(listing.uidValidity, 1, true) ? " | marked | " : " | gone | ";
      return platform::escapeForLog(text + uidsOf(imap.listMessages()));
    }
  }
  return "";
}

// One row of the table. A row without an error must set result, because the test then compares
// against it; in a row with an error, result is not looked at.
struct HostileCase {
  const char* name;
  const char* scenario;
  Call call;
  const char* error = nullptr;  // a part of the error; nullptr: no error
  bool permanent = false;
  const char* result = nullptr;  // what the calls give when there is no error
  // Set: a long deadline, and the program asks to shut down after 300 ms.
  bool shutDown = false;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileImap : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { isolateEnvironment(dir_.path()); }
  testing::TempDir dir_;
};

TEST_P(HostileImap, EndsInAClearErrorWithBoundedMemory) {
  const HostileCase& c = GetParam();
  testing::HostileImapServer server(c.scenario, dir_ / "commands.log");
  ImapOptions options =
      optionsFor("imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX", "Geheim-42");
  // Short enough to keep the stalling cases quick, and the source of the "within 1 s" in the
  // errors that Stall and Trickle expect.
  options.timeout = std::chrono::seconds(1);
  if (c.shutDown) {
    // Far beyond the 300 ms of the shutdown request, so that the error can only come from the
    // request and not from the deadline.
    options.timeout = std::chrono::seconds(120);
    // The time of the first question is shared through a pointer, because the callback is copied
    // along with the options and a lambda cannot change what it captured by value. The clock
    // starts when the client first asks: the answer is no up to 300 ms after that and yes from
    // then on.
    auto asked = std::make_shared<std::optional<steady_clock::time_point>>();
    options.shutdownRequested = [asked] {
      if (!*asked) *asked = steady_clock::now();
      return steady_clock::now() - **asked > std::chrono::milliseconds(300);
    };
  }

  Outcome outcome = inChild(options, [&c](ImapConnection& imap) { return perform(c.call, imap); });

  if (c.error == nullptr) {
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, c.result);
  } else {
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    // rfind() with position 0 tests for a prefix: the error must begin with the account, host and
    // port, so that a reader of the log knows which mailbox it concerns.
    EXPECT_EQ(outcome.error.rfind("imap: fax@127.0.0.1:" + std::to_string(server.port()) + ": ", 0),
              0U)
        << outcome.error;
    EXPECT_EQ(outcome.permanent, c.permanent) << outcome.error;
    // A broken connection is dropped without a word to the server.
    if (!c.permanent) {
      EXPECT_EQ(server.commands().find("LOGOUT"), std::string::npos) << server.commands();
    }
  }
  // The password given in the options must not show up in any error text; it is an unusual word so
  // that a match could not be chance.
  EXPECT_EQ(outcome.error.find("Geheim-42"), std::string::npos);
  RecordProperty("peak_rss_growth_kib", std::to_string(outcome.rssGrowthKb));
  // 64 MiB leaves room for the longest line the client accepts, 8388608 bytes or 8 MiB. Holding
  // the oversize message of 304000000 bytes, about 290 MiB, would break the bound.
  EXPECT_LT(outcome.rssGrowthKb, 64 * 1024) << "peak RSS growth in KiB";
}

// Fields left out keep their defaults, so a row without .permanent expects an error that may pass.
// In these rows that goes with a session that broke, stalled or was ended, while a message that
// cannot be had or a flag that cannot be kept is permanent.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostileImap,
    ::testing::Values(
        HostileCase{.name = "WellBehaved",
                    .scenario = "well-behaved",
                    .call = Call::Everything,
                    .result = "1 2 3 | Subject: one\\r\\n\\r\\nFirst.\\r\\n | marked | 2 3"},
        HostileCase{.name = "BogusGreeting",
                    .scenario = "bogus-greeting",
                    .call = Call::Open,
                    .error = "greeting: the server's answer is not understood: expected a word: "
                             "\"* OK [PERMANENTFLAGS (] x\\r\\n\""},
        HostileCase{.name = "ByeAtLogIn",
                    .scenario = "bye-at-login",
                    .call = Call::Open,
                    .error = "log-in: the server ended the session: \"go away\""},
        HostileCase{.name = "Stall",
                    .scenario = "stall",
                    .call = Call::List,
                    .error = "UID SEARCH: no answer within 1 s"},
        HostileCase{.name = "Trickle",
                    .scenario = "trickle",
                    .call = Call::List,
                    .error = "UID SEARCH: the answer did not complete within 1 s"},
        HostileCase{.name = "ShutdownDuringAStall",
                    .scenario = "stall",
                    .call = Call::List,
                    .error = "UID SEARCH: the program is shutting down",
                    .shutDown = true},
        HostileCase{.name = "EndlessLine",
                    .scenario = "endless-line",
                    .call = Call::List,
                    .error = "NOOP: the server's answer is not understood: a line longer than "
                             "8388608 bytes: \"* OK xxxx"},
        HostileCase{.name = "AMillionUntaggedLines",
                    .scenario = "million-lines",
                    .call = Call::List,
                    .error = "NOOP: the server sent more than 10000 untagged responses"},
        HostileCase{.name = "HugeLiteral",
                    .scenario = "huge-literal",
                    .call = Call::FetchOne,
                    .error = "UID FETCH 1: the server's answer is not understood: the server "
                             "announces a literal of 4294967295 bytes, more than the limit of "
                             "268435456"},
        HostileCase{.name = "ClosedMidLiteral",
                    .scenario = "closed-mid-literal",
                    .call = Call::FetchOne,
                    .error = "UID FETCH 1: the connection was lost"},
        HostileCase{.name = "AUidThatIsNeverGiven",
                    .scenario = "never-given",
                    .call = Call::FetchTwo,
                    .error = "UID FETCH 2: the server lists message UID 2 but does not give it",
                    .permanent = true},
        HostileCase{.name = "OversizeMessage",
                    .scenario = "oversize",
                    .call = Call::FetchTwo,
                    .error = "UID FETCH 2: the message has 304000000 bytes, more than the limit",
                    .permanent = true},
        HostileCase{.name = "FetchAnswersAboutUnknownUids",
                    .scenario = "unknown-uids",
                    .call = Call::ListThenMarkOne,
                    .result = "1 2 3 | gone"},
        HostileCase{.name = "StoreThatSetsNothing",
                    .scenario = "store-ignored",
                    .call = Call::MarkOne,
                    .error = "the server does not keep the read flag in INBOX: the account may "
                             "lack the right to set it",
                    .permanent = true},
        HostileCase{.name = "PermanentFlagsWithoutSeen",
                    .scenario = "no-seen-flag",
                    .call = Call::MarkOne,
                    .error = "the server does not keep the read flag in INBOX: the account may "
                             "lack the right to set it",
                    .permanent = true}),
    [](const ::testing::TestParamInfo<HostileCase>& tested) {
      // GoogleTest takes only letters, digits and underscores here and wants each name once, which
      // binds the .name of every row.
      return std::string(tested.param.name);
    });

TEST(HostileImapOversize, NotAByteOfAnOversizeMessageIsAskedFor) {
  testing::TempDir dir;
  testing::HostileImapServer server("oversize", dir / "commands.log");
  ImapConnection imap(
      optionsFor("imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX", "secret"));
  FolderListing listing = imap.listMessages();
  EXPECT_THROW(imap.fetchRaw(listing.uidValidity, 2), model::MessagingError);
  // The log has to be searched before UID 3 is fetched below, because that fetch asks for a body
  // of its own.
  EXPECT_EQ(server.commands().find("BODY"), std::string::npos) << server.commands();
  // The connection stays good for the other messages.
  EXPECT_EQ(imap.fetchRaw(listing.uidValidity, 3), "Subject: three\r\n\r\nThird.\r\n");
}

// A message's body may come a little larger than the size the server gave
// for it, but a literal far beyond that size is refused on its announcement:
// for that message alone, and before the reader takes in any of it.
std::string urlOf(const testing::HostileImapServer& server) {
  return "imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX";
}

TEST(HostileImapBodyLiteral, OneFarLargerThanTheMessageIsRefusedForThatMessageAlone) {
  testing::TempDir dir;
  testing::HostileImapServer server("literal-larger-than-size", dir / "commands.log");

  Outcome outcome = inChild(optionsFor(urlOf(server), "secret"), [](ImapConnection& imap) {
    FolderListing listing = imap.listMessages();
    // The peak is taken once the connection has read a message, so that
    // what comes after is measured against a warm process: reading the
    // 10 MB literal would take them at least, and again for the body.
    const bool firstGiven = imap.fetchRaw(listing.uidValidity, 1).has_value();
    const long warm = peakRssKb();
    // Stays "given" if the fetch does not throw, so a missing refusal shows up in the compared
    // text.
    std::string refusal = "given";
    try {
      imap.fetchRaw(listing.uidValidity, 2);
    } catch (const model::MessagingError& error) {
      refusal = std::string(error.permanent() ? "for good: " : "for now: ") + error.what();
    }
    std::optional<std::string> next = imap.fetchRaw(listing.uidValidity, 3);
    // The peak covers both the refusal and the fetch after it. 10000000 bytes are about 9.5 MiB,
    // so taking in the literal even once would go past the 4 MiB allowed below.
    const long taken = peakRssKb() - warm;
    return std::string(firstGiven ? "1 given" : "1 not given") + " | " + refusal + " | " +
           platform::escapeForLog(next.value_or("nothing")) + " | " +
           std::to_string(imap.sessionsOpened()) + " sessions | " +
           (taken < 4 * 1024 ? std::string("under 4 MiB taken")
                             : std::to_string(taken) + " KiB taken");
  });

  // The refusal is caught inside the calls, so an error here would mean that the listing or one of
  // the other two fetches failed.
  EXPECT_EQ(outcome.error, "");
  // Two sessions, because the refused literal is left unread and its connection cannot be used
  // further. UID 3 comes over a new one, under the UIDVALIDITY of the old listing.
  EXPECT_EQ(outcome.result,
            "1 given | for good: imap: fax@127.0.0.1:" + std::to_string(server.port()) +
                ": UID FETCH 2: the server announces a body of 10000000 bytes "
                "for a message of 1000 bytes | Subject: three\\r\\n\\r\\nThird."
                "\\r\\n | 2 sessions | under 4 MiB taken");
}

TEST(HostileImapBodyLiteral, OneALittleLargerThanTheMessageIsReadWholeAndLogged) {
  testing::TempDir dir;
  testing::HostileImapServer server("literal-a-little-larger", dir / "commands.log");
  ImapConnection imap(optionsFor(urlOf(server), "secret"));
  FolderListing listing = imap.listMessages();

  ::testing::internal::CaptureStderr();
  // The capture starts after the listing and ends after the second fetch, so the line count below
  // concerns these two fetches alone.
  std::optional<std::string> larger = imap.fetchRaw(listing.uidValidity, 2);
  std::optional<std::string> exact = imap.fetchRaw(listing.uidValidity, 3);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // The text up to "Second." and its line end is the 25 bytes the server gave as the size; the
  // further line adds 20, which makes the 45 in the log.
  EXPECT_EQ(larger, "Subject: two\r\n\r\nSecond.\r\nMore than it said.\r\n");
  EXPECT_EQ(exact, "Subject: three\r\n\r\nThird.\r\n");
  // One line, for the one message that was larger than its size.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" trevasse: imap: fax@127.0.0.1:" + std::to_string(server.port()) +
                     ": UID FETCH 2: the body has 45 bytes, more than the 25 the server gave as "
                     "the message's size; it is read whole\n"),
            std::string::npos)
      << log;
  // Unlike the literal that is refused, a small surplus does not cost the connection.
  EXPECT_EQ(imap.sessionsOpened(), 1U);
}

// A server whose search names read messages as unread (a stale index, a
// caching proxy), with the station's connection and a person's beside it.
class HostileImapStaleSearch : public ::testing::Test {
 protected:
  [[nodiscard]] std::string url() const {
    return "imap://fax@127.0.0.1:" + std::to_string(server_.port()) + "/INBOX";
  }
  // The order of these members matters, as they are initialized from top to bottom: the server
  // needs the directory for its log, and both connections call url(), which reads the server's
  // port.
  testing::TempDir dir_;
  testing::HostileImapServer server_{"stale-search", dir_ / "commands.log"};
  ImapConnection station_{optionsFor(url(), "secret")};
  ImapConnection person_{optionsFor(url(), "secret")};
};

enum class Who { Station, Person };

struct StaleStep {
  const char* what;
  Who who;
  std::uint32_t uid;
  bool seen;
  bool stationAway;  // the station's connection is closed before the step
  const char* listed;
};

// One walk through the same mailbox, step by step: the listing goes by each
// message's flags, whoever set them and whenever the station hears of it.
TEST_F(HostileImapStaleSearch, ListsWhatTheFlagsCallUnreadWhoeverSetThem) {
  // Each step builds on the state the earlier ones left, beginning with 1, 2 and 3 all unread, so
  // steps cannot be moved or dropped alone. After 2 and 1 are read only "3" is left; setting 1
  // back to unread gives "1 3".
  const StaleStep steps[] = {
      {"read by a person before the station looks", Who::Person, 2, true, false, "1 3"},
      {"marked read by the station", Who::Station, 1, true, false, "3"},
      {"unread again, by a person while the station is connected", Who::Person, 1, false, false,
       "1 3"},
      {"read, by a person while the station is connected", Who::Person, 3, true, false, "1"},
      {"unread again, by a person while the station is away", Who::Person, 2, false, true, "1 2"},
      {"marked unread by the station", Who::Station, 3, false, false, "1 2 3"},
  };
  for (const StaleStep& step : steps) {
    SCOPED_TRACE(step.what);
    // The person's change then happens while the station has no session to hear of it, and the
    // listing below has to open a new one.
    if (step.stationAway) station_.close();
    ImapConnection& marker = step.who == Who::Station ? station_ : person_;
    ASSERT_TRUE(marker.setSeen(marker.uidValidity(), step.uid, step.seen));
    EXPECT_EQ(uidsOf(station_.listMessages()), step.listed);
  }
  // One session from the first listing and one after the close before the fifth step; the other
  // steps must not cost a reconnection.
  EXPECT_EQ(station_.sessionsOpened(), 2U);
}

TEST_F(HostileImapStaleSearch, ListingsOfAnUnchangedFolderAskForNoMessageAgain) {
  ASSERT_TRUE(person_.setSeen(person_.uidValidity(), 2, true));
  EXPECT_EQ(uidsOf(station_.listMessages()), "1 3");
  // Marked through the station's own connection, after which the next listing has to leave out UID
  // 1 without asking the server about it.
  ASSERT_TRUE(station_.setSeen(station_.uidValidity(), 1, true));
  // The length of the log so far serves as the offset from which the commands of the next two
  // listings are cut out.
  const std::size_t before = server_.commands().size();
  EXPECT_EQ(uidsOf(station_.listMessages()), "3");
  EXPECT_EQ(uidsOf(station_.listMessages()), "3");
  const std::string since = server_.commands().substr(before);
  // The search still goes out each time, but it also names messages that are read. Without a
  // FETCH, the flags that correct it must be those the connection already knows.
  EXPECT_EQ(since.find("FETCH"), std::string::npos) << since;
  EXPECT_NE(since.find("UID SEARCH UNSEEN"), std::string::npos) << since;
}

// The scripted server's renumbering, as a client meets it: the first body
// given is the last answer of its connection, and the next session finds
// the same messages under a new UIDVALIDITY and new UIDs, read or not as
// they were. It happens once.
TEST(HostileImapUidValidityChange, AfterTheFirstBodyTheFolderComesBackRenumbered) {
  testing::TempDir dir;
  testing::HostileImapServer server("uidvalidity-change", dir / "commands.log");
  ImapConnection imap(
      optionsFor("imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX", "secret"));
  // UID 2 is marked read before the renumbering, so that its absence from "101 103" later shows
  // that the read state came over to the new UIDs.
  ASSERT_TRUE(imap.setSeen(imap.uidValidity(), 2, true));
  FolderListing before = imap.listMessages();
  EXPECT_EQ(before.uidValidity, 42U);
  EXPECT_EQ(uidsOf(before), "1 3");
  EXPECT_EQ(imap.fetchRaw(42, 1), "Subject: one\r\n\r\nFirst.\r\n");

  // The session ended with the body above, so this call reconnects by itself. It has to report the
  // new UIDVALIDITY, since UIDs from the earlier listing mean nothing under it.
  FolderListing after = imap.listMessages();
  EXPECT_EQ(after.uidValidity, 43U);
  EXPECT_EQ(uidsOf(after), "101 103");
  EXPECT_EQ(imap.fetchRaw(43, 101), "Subject: one\r\n\r\nFirst.\r\n");
  EXPECT_EQ(imap.fetchRaw(43, 103), "Subject: three\r\n\r\nThird.\r\n");
  // Two bodies have been given in the second session by now, and neither the numbering nor the
  // session has changed.
  EXPECT_EQ(uidsOf(imap.listMessages()), "101 103");
  EXPECT_EQ(imap.sessionsOpened(), 2U);
}

}  // namespace
}  // namespace trevasse::mailstore::imap
