// The real program, started as the station's operator starts it: a plain run
// that prints a fax and stops on SIGTERM, and a run that is killed again and
// again at random moments while it works through thirty faxes, after which
// every fax and mail has been printed exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eSupport.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"

namespace trevasse::e2e {
namespace {

using testing::ChildProgram;
using ::testing::HasSubstr;

// A station's folders, settings and mailbox for a program run.
class ProgramStation {
 public:
  explicit ProgramStation(int interval, bool allMail = false) {
    writeFile(settingsFile(), trevasseIni({.allMail = allMail, .interval = interval}));
    writeFile(home_.settingsFolder() / "profiles.ini",
              profilesIni({.store = "maildir:" + maildir_.root().string(),
                           .transport = "maildir:" + (root_ / "delivered").string()}));
  }

  // Starts the program; its output goes on in the one log of every run.
  std::unique_ptr<ChildProgram> start() {
    std::error_code none;
    const std::uintmax_t size = std::filesystem::file_size(log(), none);
    runLogStart_ = none ? 0 : size;
    return std::make_unique<ChildProgram>(std::vector<std::string>{TREVASSE_PROGRAM},
                                          testing::programEnvironment(home_),
                                          testing::ChildOutput::appendedTo(log()));
  }

  // Waits until the program just started has loaded its window and listens
  // for the operator's signals: a signal before that ends it as any program.
  void waitUntilUp(ChildProgram& program) {
    program.waitWhileRunning(
        [&] { return logText().find("start: ", runLogStart_) != std::string::npos; },
        "the program's start", kLongWait);
  }

  [[nodiscard]] std::filesystem::path settingsFile() const {
    return home_.settingsFolder() / "Trevasse.ini";
  }
  [[nodiscard]] std::filesystem::path log() const { return root_ / "program.log"; }
  [[nodiscard]] std::string logText() const { return readFile(log()); }
  TestMaildir& maildir() { return maildir_; }
  testing::PrivateCups& cups() { return cups_; }

 private:
  testing::TempDir root_;
  testing::PrivateCups cups_;
  testing::IsolatedHome home_{root_.path(), cups_.socket()};
  TestMaildir maildir_{root_ / "Maildir", kDeliveredAt};
  std::uintmax_t runLogStart_ = 0;  // where the latest run's output begins
};

// Nothing was changed in the window, so the settings file is left as it was
// written: the station writes back only what its window changed.
TEST(ProgramRun, PrintsAFaxThenStopsOnSigtermWithStatus0AndKeepsItsSettingsAsWritten) {
  ProgramStation station(100);
  const std::string settings = readFile(station.settingsFile());
  const std::string fax = station.maildir().deliver(internetForm(
      faxMail("Fax from +49 30 123456",
              {{"order.pdf", "application/pdf", pdfDocument({"Order 1", "Order 2"})}})));

  std::unique_ptr<ChildProgram> program = station.start();
  program->waitWhileRunning([&] { return station.maildir().seen(fax); }, "the fax marked read",
                            kLongWait);
  const int status = program->end(SIGTERM);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << station.logText();
  const std::vector<testing::PrivateCups::Job> jobs = station.cups().jobs();
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].title, "order.pdf");
  EXPECT_EQ(pdfPageCount(station.cups().waitForPdf(jobs[0].id)), 2);
  EXPECT_EQ(readFile(station.settingsFile()), settings);
  const std::string log = station.logText();
  EXPECT_THAT(log, HasSubstr("print: fax " + fax + ": order.pdf accepted as job " +
                             std::to_string(jobs[0].id)));
  EXPECT_THAT(log,
              HasSubstr("Fax " + fax +
                        ": handled: from \"Fax gateway\", subject \"Fax from +49 30 123456\""));
  EXPECT_THAT(log, HasSubstr("stop: " + station.settingsFile().string() + ": settings written"));
}

// The seed of the kill test's random moments: TREVASSE_KILL_SEED when set, so
// that a failure can be run again as it was, otherwise a fresh one.
unsigned killSeed() {
  if (const char* given = std::getenv("TREVASSE_KILL_SEED"); given != nullptr && given[0] != '\0') {
    return static_cast<unsigned>(std::stoul(given));
  }
  return std::random_device{}();
}

std::string numbered(const char* what, int number) {
  return what + std::string(number < 10 ? "-0" : "-") + std::to_string(number);
}

TEST(ProgramRun, KilledAtRandomMomentsAndStartedAgainItPrintsEveryFaxAndMailExactlyOnce) {
  constexpr int kFaxes = 30;
  constexpr int kMails = 5;
  constexpr int kMessages = kFaxes + kMails;
  constexpr int kMaxKills = 40;
  const unsigned seed = killSeed();
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "kill test seed " << seed << " (TREVASSE_KILL_SEED=" << seed << " repeats it)"
            << std::endl;
  SCOPED_TRACE("TREVASSE_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // Thirty faxes, and after every sixth of them a mail, whose page goes
  // through the line printer.
  ProgramStation station(50, true);
  for (int number = 1; number <= kFaxes; ++number) {
    const std::string name = numbered("fax", number);
    station.maildir().deliver(
        internetForm(faxMail("Fax " + name,
                             {{name + ".pdf", "application/pdf", pdfDocument({"Fax " + name})}})),
        1700003600 + 2 * number);
    if (number % 6 == 0) {
      IncomingMail mail = quarterlyFigures();
      mail.subject = "Mail " + numbered("mail", number / 6);
      station.maildir().deliver(internetForm(mail), 1700003600 + 2 * number + 1);
    }
  }

  // Each round lets the program submit a few more jobs, then kills it a
  // moment later: before its first tick, between two faxes, or in the middle
  // of one.
  int kills = 0;
  int killsWhileWorking = 0;
  while (kills < kMaxKills && station.maildir().seenCount() < kMessages) {
    const std::size_t jobsBefore = station.cups().jobs().size();
    const std::size_t moreJobs = std::uniform_int_distribution<std::size_t>(0, 5)(random);
    const auto moment =
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random));
    std::unique_ptr<ChildProgram> program = station.start();
    program->waitWhileRunning(
        [&] {
          return station.cups().jobs().size() >= jobsBefore + moreJobs ||
                 station.maildir().seenCount() == kMessages;
        },
        std::to_string(moreJobs) + " more jobs", kLongWait);
    std::this_thread::sleep_for(moment);  // the random moment itself
    if (station.maildir().seenCount() < kMessages) ++killsWhileWorking;
    program->end(SIGKILL);
    ++kills;
  }

  // The last run is left to finish, and stops as the operator stops it.
  std::unique_ptr<ChildProgram> program = station.start();
  station.waitUntilUp(*program);
  program->waitWhileRunning([&] { return station.maildir().seenCount() == kMessages; },
                            "every message read", kLongWait);
  const int status = program->end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::string log = station.logText();
  int recovered = 0;
  for (std::size_t at = log.find("before the restart"); at != std::string::npos;
       at = log.find("before the restart", at + 1)) {
    ++recovered;
  }
  std::cout << kills << " kills, " << killsWhileWorking << " of them with messages still unread; "
            << recovered << " jobs found whole in the queue after a restart" << std::endl;
  EXPECT_GT(killsWhileWorking, 0);

  // Every job that reached the queue is printed, or never will be (one whose
  // document did not arrive before the kill stays held).
  station.cups().waitUntilSettled(kLongWait);

  std::map<std::string, int> printedTitles;
  std::map<std::string, int> printedMessages;
  for (const auto& job : station.cups().jobs()) {
    if (job.state != IPP_JSTATE_COMPLETED) continue;
    ++printedTitles[job.title];
    // What the queue made of the job says which message it was.
    const std::string text = layoutText(station.cups().waitForPdf(job.id));
    std::smatch found;
    const bool named = std::regex_search(text, found, std::regex("(fax|mail)-[0-9][0-9]"));
    ++printedMessages[named ? found.str() : "?"];
  }
  std::map<std::string, int> expectedTitles{{"Trevasse mail", kMails}};
  std::map<std::string, int> expectedMessages;
  for (int number = 1; number <= kFaxes; ++number) {
    ++expectedTitles[numbered("fax", number) + ".pdf"];
    ++expectedMessages[numbered("fax", number)];
  }
  for (int number = 1; number <= kMails; ++number) ++expectedMessages[numbered("mail", number)];
  EXPECT_EQ(printedTitles, expectedTitles);
  EXPECT_EQ(printedMessages, expectedMessages);
  if (HasFailure()) std::cout << log;
}

}  // namespace
}  // namespace trevasse::e2e
