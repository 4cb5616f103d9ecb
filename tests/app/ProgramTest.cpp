// The real program, run as a child process with a home of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"

namespace trevasse::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using trevasse::testing::ChildOutput;
using trevasse::testing::ChildProgram;
using trevasse::testing::IsolatedHome;
using trevasse::testing::readFile;
using trevasse::testing::TempDir;
using trevasse::testing::writeFile;

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path settingsPath() const { return home.settingsFolder() / "Trevasse.ini"; }
  std::filesystem::path logPath() const { return dir / "program.log"; }

  // Starts the program with a fresh log and returns once its window is up.
  // Its first tick comes right after the start, so it has a mailbox to log on
  // to: an empty local Maildir, unless told to have none.
  std::unique_ptr<ChildProgram> startProgram(bool withMailbox = true,
                                             std::vector<std::string> moreEnvironment = {},
                                             bool waitForTheWindow = true) {
    if (withMailbox) {
      for (const char* sub : {"new", "cur", "tmp"}) {
        std::filesystem::create_directories(dir / "Maildir" / sub);
      }
      writeFile(home.settingsFolder() / "profiles.ini",
                testing::profilesIni({.store = "maildir:" + (dir / "Maildir").string(),
                                      .transport = "maildir:" + (dir / "Delivered").string()}));
    }
    std::filesystem::remove(logPath());
    std::vector<std::string> environment = testing::programEnvironment(home);
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    auto program = std::make_unique<ChildProgram>(std::vector<std::string>{TREVASSE_PROGRAM},
                                                  environment, ChildOutput::appendedTo(logPath()));
    if (!waitForTheWindow) return program;
    program->waitWhileRunning(
        [&] { return readFile(logPath()).find("start: ") != std::string::npos; },
        "the program's start");
    return program;
  }

  TempDir dir;
  IsolatedHome home{dir / "home"};
};

TEST_F(ProgramTest, SignalsRunTheNormalShutDownAndExitWithStatus0) {
  const std::string ini =
      "[Scan]\nMethod=EMAIL\nParam=FAX\n; hand-written\n[Settings]\nPrint=TRUE\n";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    writeFile(settingsPath(), ini);
    const std::unique_ptr<ChildProgram> program = startProgram();
    const int status = program->end(signal);
    const std::string log = readFile(logPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << log;
    EXPECT_EQ(readFile(settingsPath()), ini) << "nothing was changed in the window";
    EXPECT_THAT(log, HasSubstr("stop: " + settingsPath().string() + ": settings written"));
  }
}

// SIGHUP is an operator's "read the settings again" (and what a closing
// terminal sends): the station reads Trevasse.ini again, takes the interval
// edited in it and goes on; only SIGTERM ends it.
TEST_F(ProgramTest, SighupReadsTheSettingsAgainAndTheStationGoesOn) {
  const std::string scan = "[Scan]\nMethod=EMAIL\nParam=FAX\n";
  writeFile(settingsPath(), scan + "[Settings]\nPrint=True\nInterval= 4000\n");
  const std::unique_ptr<ChildProgram> program = startProgram();
  writeFile(settingsPath(), scan + "[Settings]\nPrint=True\nInterval=8000\n");
  ::kill(program->pid(), SIGHUP);
  program->waitWhileRunning(
      [&] { return readFile(logPath()).find(": read again; ") != std::string::npos; },
      "the settings read again");
  EXPECT_THAT(readFile(logPath()), HasSubstr(": read again; taken from it: Interval"));

  const int status = program->end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << readFile(logPath());
  EXPECT_EQ(readFile(settingsPath()), scan + "[Settings]\nPrint=True\nInterval=8000\n");
}

// The start tells of every typo in both files with its line, and an edit
// made to Trevasse.ini while the station runs is still there once it ends.
TEST_F(ProgramTest, TyposAreToldAtTheStartAndAnEditMadeMeanwhileSurvivesTheEnd) {
  const std::string scan = "[Scan]\nMethod=EMAIL\nParam=FAX\n";
  writeFile(settingsPath(), scan + "[Settings]\nPrint=Ture\nAllMail=True\nInterval= 4000\n");
  const std::filesystem::path profiles = home.settingsFolder() / "profiles.ini";
  for (const char* sub : {"new", "cur", "tmp"})
    std::filesystem::create_directories(dir / "Maildir" / sub);
  writeFile(profiles, testing::profilesIni({.store = "maildir:" + (dir / "Maildir").string(),
                                            .transport = "maildir:" + (dir / "Delivered").string(),
                                            .extra = "PassWordFiel=~/office.secret\n"}));
  std::filesystem::remove(logPath());
  ChildProgram program({TREVASSE_PROGRAM}, testing::programEnvironment(home),
                       ChildOutput::appendedTo(logPath()));
  program.waitWhileRunning([&] { return readFile(logPath()).find("start: ") != std::string::npos; },
                           "the program's start");

  const std::string edited =
      scan + "[Settings]\nPrint=Ture\nAllMail=False\nInterval=8000\n; edited meanwhile\n";
  writeFile(settingsPath(), edited);
  const int status = program.end(SIGTERM);
  const std::string log = readFile(logPath());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  EXPECT_EQ(readFile(settingsPath()), edited);
  EXPECT_THAT(log, HasSubstr(settingsPath().string() +
                             ":5: Print=Ture is neither True nor False; taken as False\n"));
  EXPECT_THAT(log, HasSubstr(profiles.string() +
                             ":8: PassWordFiel= is not a key of a profile (did you mean "
                             "PasswordFile?); ignored\n"));
  EXPECT_THAT(log, HasSubstr("kept AllMail=False, edited in the file while the station ran\n"));
  EXPECT_THAT(log, HasSubstr("kept Interval=8000, edited in the file while the station ran\n"));
}

// Without a mail profile the first tick's log-on ends the program through a
// fatal box. A box that nobody answers must not keep the station from ending.
TEST_F(ProgramTest, ASignalWhileAFatalBoxIsOpenEndsTheProgramWithStatus1) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  const std::unique_ptr<ChildProgram> program = startProgram(/*withMailbox=*/false);
  program->waitWhileRunning(
      [&] { return readFile(logPath()).find("profiles.ini") != std::string::npos; },
      "the log-on's fatal box");
  const int status = program->end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n"
                                                             << readFile(logPath());
}

TEST_F(ProgramTest, UnattendedAFatalBoxIsLoggedAndEndsTheProgramWithoutWaiting) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  const std::unique_ptr<ChildProgram> program =
      startProgram(/*withMailbox=*/false, {"TREVASSE_UNATTENDED=1"}, /*waitForTheWindow=*/false);
  const int status = program->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_THAT(readFile(logPath()), HasSubstr("profiles.ini"));
  EXPECT_EQ(readFile(settingsPath()), "[Scan]\nMethod=EMAIL\nParam=FAX\n")
      << "a fatal end writes no settings";
}

// Whoever set the station up must learn which file it looked for.
TEST_F(ProgramTest, AMissingSettingsFileEndsTheProgramNamingItsPath) {
  ASSERT_FALSE(std::filesystem::exists(settingsPath()));
  const std::unique_ptr<ChildProgram> program =
      startProgram(/*withMailbox=*/true, {"TREVASSE_UNATTENDED=1"}, /*waitForTheWindow=*/false);
  const int status = program->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_THAT(readFile(logPath()), HasSubstr("[Scan] - Method is not specified in the ini file: " +
                                             settingsPath().string() + ": no such file\n"));
  EXPECT_FALSE(std::filesystem::exists(settingsPath())) << "a fatal end writes no settings";
}

// Two stations on one data folder would both print every fax.
TEST_F(ProgramTest, ASecondStationOnTheSameDataFolderIsRefused) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  const std::unique_ptr<ChildProgram> first = startProgram();
  std::vector<std::string> environment = testing::programEnvironment(home);
  environment.push_back("TREVASSE_UNATTENDED=1");
  ChildProgram second(std::vector<std::string>{TREVASSE_PROGRAM}, environment,
                      ChildOutput::appendedTo(dir / "second.log"));
  const int status = second.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_THAT(readFile(dir / "second.log"),
              HasSubstr("another station (process " + std::to_string(first->pid()) +
                        ") runs with this data folder"));

  const int firstStatus = first->end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << readFile(logPath());
}

// A password whose "/" or "#" ends the host part early is in no line the
// program writes, nor in its boxes (each box is a log line too).
TEST_F(ProgramTest, APasswordInsideAnAddressNeverReachesTheLog) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  for (const char* store :
       {"imaps://fax:Zq9/Xw7@127.0.0.1/INBOX", "imap://fax:Zq9#Xw7@127.0.0.1:1/INBOX"}) {
    SCOPED_TRACE(store);
    writeFile(
        home.settingsFolder() / "profiles.ini",
        testing::profilesIni({.store = store, .transport = "maildir:" + dir.path().string()}));
    std::filesystem::remove(logPath());
    std::vector<std::string> environment = testing::programEnvironment(home);
    environment.push_back("TREVASSE_UNATTENDED=1");
    ChildProgram program({TREVASSE_PROGRAM}, environment, ChildOutput::appendedTo(logPath()));
    testing::waitFor(
        [&] {
          return !program.running() ||
                 readFile(logPath()).find("is not valid") != std::string::npos;
        },
        "the refused address in the log");
    if (program.running()) program.end(SIGTERM);
    const std::string log = readFile(logPath());
    EXPECT_THAT(log, HasSubstr("the imap address of profile Station is not valid"));
    EXPECT_THAT(log, Not(HasSubstr("Zq9")));
    EXPECT_THAT(log, Not(HasSubstr("Xw7")));
  }
}

// The environment of the program, less the variables named.
std::vector<std::string> without(std::vector<std::string> environment,
                                 const std::vector<std::string>& names) {
  std::erase_if(environment, [&](const std::string& entry) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return entry.starts_with(name + "="); });
  });
  return environment;
}

std::size_t linesIn(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ProgramTest, AnswersHelpAndVersionAndRefusesAnyOtherCommandLine) {
  struct Case {
    std::vector<std::string> arguments{};
    int status{};
    std::string output{};
  };
  const Case cases[] = {
      {.arguments = {"--version"}, .status = 0, .output = "trevasse " TREVASSE_VERSION "\n"},
      {.arguments = {"--help"}, .status = 0, .output = "Usage: trevasse [--help | --version]\n"},
      {.arguments = {"--verbose"}, .status = 2, .output = "\"--verbose\": unknown command line"},
      {.arguments = {"--version", "--help"},
       .status = 2,
       .output = "\"--version --help\": unknown command line"},
      {.arguments = {"-platform", "xcb"}, .status = 2, .output = "unknown command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    std::vector<std::string> argv{TREVASSE_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::filesystem::remove(logPath());
    ChildProgram program(argv, testing::programEnvironment(home),
                         ChildOutput::appendedTo(logPath()));
    const int status = program.wait();
    const std::string output = readFile(logPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << output;
    EXPECT_THAT(output, HasSubstr(c.output));
    if (c.status != 0) {
      EXPECT_EQ(linesIn(output), 1U) << output;
    }
    EXPECT_FALSE(std::filesystem::exists(settingsPath())) << "the station did not start";
  }
}

// Without a display, and without the offscreen platform chosen, the program
// ends at once with one line that says so, instead of Qt's abort.
TEST_F(ProgramTest, WithoutADisplayTheProgramEndsWithOneLineAndStatus1) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  const std::vector<std::string> bare =
      without(testing::programEnvironment(home), {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  std::vector<std::string> unreachable = bare;
  // No X server listens there: the display is named but cannot be opened.
  unreachable.push_back("DISPLAY=:4321");
  std::vector<std::string> chosenPlatform = bare;
  chosenPlatform.push_back("QT_QPA_PLATFORM=xcb");
  for (const Case& c : {Case{"no display named", bare}, Case{"unreachable", unreachable},
                        Case{"xcb chosen", chosenPlatform}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logPath());
    ChildProgram program({TREVASSE_PROGRAM}, c.environment, ChildOutput::appendedTo(logPath()));
    const int status = program.wait();
    const std::string log = readFile(logPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
    EXPECT_THAT(log, HasSubstr("no display can be opened"));
    EXPECT_THAT(log, HasSubstr("QT_QPA_PLATFORM=offscreen"));
    EXPECT_EQ(linesIn(log), 1U) << log;
  }
}

// Started without XDG_RUNTIME_DIR (from cron, su, a container), the station
// makes a runtime folder of its user's alone instead of Qt warning at every
// start; a folder at that place that is not private is left alone.
TEST_F(ProgramTest, WithoutARuntimeFolderOneOfTheUsersOwnIsMade) {
  writeFile(settingsPath(), "[Scan]\nMethod=EMAIL\nParam=FAX\n");
  const std::filesystem::path expected =
      home.tmpDir() / ("trevasse-runtime-" + std::to_string(::getuid()));
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a folder open to others is there" : "nothing there");
    std::filesystem::remove_all(expected);
    if (planted) {
      std::filesystem::create_directories(expected);
      std::filesystem::permissions(expected, std::filesystem::perms::all);
    }
    for (const char* sub : {"new", "cur", "tmp"})
      std::filesystem::create_directories(dir / "Maildir" / sub);
    writeFile(home.settingsFolder() / "profiles.ini",
              testing::profilesIni({.store = "maildir:" + (dir / "Maildir").string(),
                                    .transport = "maildir:" + (dir / "Delivered").string()}));
    std::filesystem::remove(logPath());
    ChildProgram program({TREVASSE_PROGRAM},
                         without(testing::programEnvironment(home), {"XDG_RUNTIME_DIR"}),
                         ChildOutput::appendedTo(logPath()));
    program.waitWhileRunning(
        [&] { return readFile(logPath()).find("start: ") != std::string::npos; },
        "the program's start");
    const int status = program.end(SIGTERM);
    const std::string log = readFile(logPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_THAT(log, Not(HasSubstr("XDG_RUNTIME_DIR")));
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(home.tmpDir())) {
      if (entry.path().filename().string().starts_with("trevasse-runtime-"))
        made.push_back(entry.path());
    }
    ASSERT_EQ(made.size(), planted ? 2U : 1U);
    for (const std::filesystem::path& folder : made) {
      const auto mode = std::filesystem::status(folder).permissions();
      if (folder == expected && planted) {
        EXPECT_EQ(mode, std::filesystem::perms::all) << "the planted folder is left as it was";
      } else {
        EXPECT_EQ(mode, std::filesystem::perms::owner_all) << folder;
      }
    }
  }
}

}  // namespace
}  // namespace trevasse::app
