// The real program against an IMAP server that misbehaves on purpose
// (tests/support/imap-hostile): after each bad behaviour the station is
// still running, has logged what went wrong in words (where anything did go
// wrong), and prints the good fax that waits in the same mailbox, once. Its peak memory (VmHWM,
// from /proc) stays within 64 MiB of what it held once it was up.
//
// Where a behaviour strikes at the log-on (the greeting, the answer to the
// log-in), it does so on the second connection: the first one logs on and is
// then hung up by the server, so the station meets the bad answer when it
// comes back mid-run rather than at its start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/E2eSupport.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"
#include "support/imap-hostile/HostileServer.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;

// One figure of /proc/PID/status, in KiB ("VmRSS", "VmHWM").
long memoryKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " for PID " + std::to_string(pid));
}

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

struct HostileRow {
  const char* name;
  const char* scenario;
  std::vector<std::string> options{};  // the script's, besides the messages
  // A part of the line the station logs about it; nullptr: the behaviour
  // does no harm, and nothing is to be logged.
  const char* logged;
  bool ordinaryMailFirst = false;  // UID 1 an ordinary mail, the fax UID 2
};

std::ostream& operator<<(std::ostream& out, const HostileRow& row) { return out << row.name; }

class HostileServerStation : public ::testing::TestWithParam<HostileRow> {};

TEST_P(HostileServerStation, TheStationLogsTheFaultKeepsRunningAndPrintsTheGoodFaxOnce) {
  const HostileRow& row = GetParam();
  testing::TempDir root;
  testing::PrivateCups cups;
  testing::IsolatedHome home(root.path(), cups.socket());

  std::vector<std::string> options = row.options;
  if (row.ordinaryMailFirst) {
    writeFile(root / "ordinary.eml", internetForm(quarterlyFigures()));
    options.insert(options.end(), {"--message", (root / "ordinary.eml").string()});
  }
  writeFile(root / "fax.eml",
            internetForm(faxMail("Fax from +49 30 123456",
                                 {{"order.pdf", "application/pdf", pdfDocument({"Order"})}})));
  options.insert(options.end(), {"--message", (root / "fax.eml").string()});
  testing::HostileImapServer server(row.scenario, root / "commands.log", options);

  writeFile(root / "imap.secret", "Geheim-42\n");
  ::chmod((root / "imap.secret").c_str(), 0600);
  writeFile(home.settingsFolder() / "Trevasse.ini", trevasseIni({.interval = 300}));
  writeFile(
      home.settingsFolder() / "profiles.ini",
      profilesIni({.store = "imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX",
                   .transport = "maildir:" + (root / "delivered").string(),
                   .extra = "PasswordFile=" + (root / "imap.secret").string() + "\n"}));

  const std::filesystem::path log = root / "program.log";
  testing::ChildProgram program({TREVASSE_PROGRAM}, testing::programEnvironment(home),
                                testing::ChildOutput::appendedTo(log));
  program.waitWhileRunning([&] { return readFile(log).find("start: ") != std::string::npos; },
                           "the program's start", kLongWait);
  const long startKib = memoryKib(program.pid(), "VmRSS");

  if (row.logged != nullptr) {
    program.waitWhileRunning([&] { return readFile(log).find(row.logged) != std::string::npos; },
                             std::string("the station to log \"") + row.logged + "\"", kLongWait);
  }
  program.waitWhileRunning(
      [&] { return readFile(log).find(": handled: from \"Fax gateway\"") != std::string::npos; },
      "the good fax handled", kLongWait);
  // Two more walks of the folder, which must print nothing again.
  const std::size_t walks = occurrences(server.commands(), "UID SEARCH UNSEEN");
  program.waitWhileRunning(
      [&] { return occurrences(server.commands(), "UID SEARCH UNSEEN") >= walks + 2; },
      "two more walks of the folder", kLongWait);
  const long peakKib = memoryKib(program.pid(), "VmHWM");
  const int status = program.end(SIGTERM);

  const std::string text = readFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << text;
  // The error names the account (after the message, where one message is at
  // fault), and once is enough: the state did not change while the station
  // waited for the next tick.
  const std::string account = "fax@127.0.0.1:" + std::to_string(server.port()) + ": ";
  if (row.logged != nullptr) {
    EXPECT_THAT(text, HasSubstr(account));
    EXPECT_EQ(occurrences(text, row.logged), 1U) << text;
  } else {
    EXPECT_EQ(occurrences(text, account), 0U) << text;
  }
  EXPECT_EQ(text.find("Geheim-42"), std::string::npos);
  const std::vector<testing::PrivateCups::Job> jobs = cups.jobs();
  ASSERT_EQ(jobs.size(), 1U) << text;
  EXPECT_EQ(jobs[0].title, "order.pdf");
  RecordProperty("peak_rss_growth_kib", std::to_string(peakKib - startKib));
  EXPECT_LT(peakKib - startKib, 64 * 1024)
      << "VmHWM " << peakKib << " KiB, VmRSS at the start " << startKib << " KiB";
}

// The station waits 20 s for each command's answer.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, HostileServerStation,
    ::testing::Values(
        HostileRow{.name = "Stall",
                   .scenario = "stall",
                   .options = {"--strike-on", "1"},
                   .logged = "UID SEARCH: no answer within 20 s"},
        HostileRow{.name = "Trickle",
                   .scenario = "trickle",
                   .options = {"--strike-on", "1"},
                   .logged = "UID SEARCH: the answer did not complete within 20 s"},
        HostileRow{.name = "HugeLiteral",
                   .scenario = "huge-literal",
                   .options = {"--strike-on", "1"},
                   .logged = "the server announces a literal of 4294967295 bytes"},
        HostileRow{.name = "EndlessLine",
                   .scenario = "endless-line",
                   .options = {"--strike-on", "1"},
                   .logged = "NOOP: the server's answer is not understood: a line longer than"},
        HostileRow{.name = "BogusGreeting",
                   .scenario = "bogus-greeting",
                   .options = {"--strike-on", "2"},
                   .logged = "greeting: the server's answer is not understood"},
        HostileRow{.name = "ByeAtLogIn",
                   .scenario = "bye-at-login",
                   .options = {"--strike-on", "2"},
                   .logged = "log-in: the server ended the session"},
        HostileRow{.name = "AUidNeverGiven",
                   .scenario = "never-given",
                   .options = {"--uid", "1"},
                   .logged = "the server lists message UID 1 but does not give it",
                   .ordinaryMailFirst = true},
        HostileRow{.name = "ClosedMidLiteral",
                   .scenario = "closed-mid-literal",
                   .options = {"--strike-on", "1"},
                   .logged = "UID FETCH 1: the connection was lost"},
        HostileRow{.name = "AnOversizeMailBeforeTheFax",
                   .scenario = "oversize",
                   .options = {"--uid", "1"},
                   .logged = "UID FETCH 1: the message has 304000000 bytes, more than the limit",
                   .ordinaryMailFirst = true},
        // A thousand FETCH answers about UIDs nobody asked for, and none
        // about the flags asked for: taken for no news, nothing printed twice.
        HostileRow{.name = "FlagsForUnknownUids", .scenario = "unknown-uids", .logged = nullptr},
        // A search that keeps naming read messages as unread: the fax the
        // station has marked read is not printed again at the next ticks.
        HostileRow{.name = "StaleSearch",
                   .scenario = "stale-search",
                   .logged = nullptr,
                   .ordinaryMailFirst = true},
        // The folder is numbered anew (a new UIDVALIDITY) right after the
        // fax was read: the fax under its new number is the same message,
        // known by its content, and not printed again.
        HostileRow{
            .name = "UidValidityChange", .scenario = "uidvalidity-change", .logged = nullptr},
        HostileRow{.name = "AMillionUntaggedLines",
                   .scenario = "million-lines",
                   .options = {"--strike-on", "1"},
                   .logged = "NOOP: the server sent more than 10000 untagged responses"}),
    [](const ::testing::TestParamInfo<HostileRow>& tested) {
      return std::string(tested.param.name);
    });

}  // namespace
}  // namespace trevasse::e2e
