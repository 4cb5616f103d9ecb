// The real program, run as a child process with folders of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace trevasse::app {
namespace {

using ::testing::HasSubstr;
using trevasse::testing::readFile;
using trevasse::testing::TempDir;
using trevasse::testing::writeFile;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    for (const char* folder : {"config", "data", "cache", "runtime"}) {
      std::filesystem::create_directories(home / folder);
    }
    ::chmod((home / "runtime").c_str(), 0700);
  }

  std::filesystem::path settingsPath() const { return home / "config" / "trevasse" / "Trevasse.ini"; }

  // Starts the program and returns once its window is up.
  void startProgram() {
    QProcessEnvironment environment;
    environment.insert("PATH", qEnvironmentVariable("PATH"));
    environment.insert("HOME", QString::fromStdString(home.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((home / "cache").string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "runtime").string()));
    environment.insert("CUPS_SERVER", QString::fromStdString((home / "runtime" / "cups.sock").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // A sanitizer build hands its settings on to the program it runs.
    for (const char* passed : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (qEnvironmentVariableIsSet(passed)) environment.insert(passed, qEnvironmentVariable(passed));
    }
    program.setProcessEnvironment(environment);
    program.setReadChannel(QProcess::StandardError);
    program.start(QStringLiteral(TREVASSE_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(-1)) << program.errorString().toStdString();
    while (standardError.find("start: ") == std::string::npos) {
      ASSERT_TRUE(program.waitForReadyRead(-1)) << "the program ended: " << standardError;
      standardError += program.readAllStandardError().toStdString();
    }
  }

  void waitForEnd() {
    ASSERT_TRUE(program.waitForFinished(-1));
    standardError += program.readAllStandardError().toStdString();
  }

  TempDir home;
  QProcess program;
  std::string standardError;
};

TEST_F(ProgramTest, SignalsRunTheNormalShutDownAndExitWithStatus0) {
  const std::string ini = "[Scan]\nMethod=EMAIL\nParam=FAX\n; hand-written\n[Settings]\nPrint=TRUE\n";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    standardError.clear();
    writeFile(settingsPath(), ini);
    startProgram();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), signal), 0);
    waitForEnd();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << standardError;
    EXPECT_EQ(program.exitCode(), 0) << standardError;
    EXPECT_EQ(readFile(settingsPath()),
              "[Scan]\nMethod=EMAIL\nParam=FAX\n; hand-written\n[Settings]\nPrint=True\n"
              "AllMail=False\nForward=False\nInterval= 4000\nName=\n");
    EXPECT_THAT(standardError, HasSubstr("stop: " + settingsPath().string() + ": settings written"));
  }
}

}  // namespace
}  // namespace trevasse::app
