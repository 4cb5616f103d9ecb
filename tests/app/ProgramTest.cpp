// The real program, run as a child process with a home of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    writeFile(settingsPath(), ini);
    const std::unique_ptr<ChildProgram> program = startProgram();
    const int status = program->end(signal);
    const std::string log = readFile(logPath());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << log;
    EXPECT_EQ(readFile(settingsPath()),
              "[Scan]\nMethod=EMAIL\nParam=FAX\n; hand-written\n[Settings]\nPrint=True\n"
              "AllMail=False\nForward=False\nInterval= 4000\nName=\n");
    EXPECT_THAT(log, HasSubstr("stop: " + settingsPath().string() + ": settings written"));
  }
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
              HasSubstr("another station runs with this data folder"));

  const int firstStatus = first->end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << readFile(logPath());
}

}  // namespace
}  // namespace trevasse::app
