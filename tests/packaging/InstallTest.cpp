// `cmake --install` into a prefix of the test's own, and the installed files
// as systemd and a desktop see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TempDir.h"

namespace trevasse::packaging {
namespace {

using ::testing::HasSubstr;
using trevasse::testing::ChildOutput;
using trevasse::testing::ChildProgram;
using trevasse::testing::readFile;
using trevasse::testing::TempDir;

class InstallTest : public ::testing::Test {
 protected:
  // Runs the program to its end with its output in `output`, and tells
  // whether it ended with status 0.
  bool run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
           std::string& output) {
    const std::filesystem::path log = dir / "output.log";
    std::filesystem::remove(log);
    ChildProgram program(argv, environment, ChildOutput::appendedTo(log));
    const int status = program.wait();
    output = readFile(log);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::vector<std::string> plainEnvironment() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "LANG=C.UTF-8"};
  }

  void install() {
    std::string output;
    ASSERT_TRUE(
        run({CMAKE_PROGRAM, "--install", TREVASSE_BUILD_FOLDER, "--prefix", prefix.string()},
            plainEnvironment(), output))
        << output;
  }

  TempDir dir;
  std::filesystem::path prefix = dir / "prefix";
};

TEST_F(InstallTest, PutsTheProgramsTheUnitTheDesktopEntryAndTheIconInPlace) {
  install();
  const std::filesystem::path program = prefix / "bin" / "trevasse";
  for (const std::filesystem::path& executable : {program, prefix / "bin" / "trevasse-signin"}) {
    EXPECT_EQ(::access(executable.c_str(), X_OK), 0) << executable;
  }
  std::string output;
  EXPECT_TRUE(run({program.string(), "--version"}, plainEnvironment(), output)) << output;
  EXPECT_EQ(output, "trevasse " TREVASSE_VERSION "\n");

  const std::string unit = readFile(prefix / "lib" / "systemd" / "user" / "trevasse.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + program.string() + "\n"));
  for (const char* line : {"Environment=QT_QPA_PLATFORM=offscreen",
                           "Environment=TREVASSE_UNATTENDED=1", "Restart=on-failure",
                           "RestartSec=30", "StandardError=journal", "WantedBy=default.target"}) {
    EXPECT_THAT(unit, HasSubstr("\n" + std::string(line) + "\n"));
  }

  const std::filesystem::path desktop = prefix / "share" / "applications" / "trevasse.desktop";
  EXPECT_THAT(readFile(desktop), HasSubstr("\nExec=trevasse\n"));
  EXPECT_THAT(readFile(desktop), HasSubstr("\nIcon=trevasse\n"));
  EXPECT_TRUE(run({"desktop-file-validate", desktop.string()}, plainEnvironment(), output))
      << output;
  EXPECT_EQ(output, "") << "no warning or hint either";

  const std::string icon =
      readFile(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "trevasse.svg");
  EXPECT_THAT(icon, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_THAT(icon, HasSubstr("</svg>"));
}

// systemd-analyze loads the unit as the user's service manager would and
// checks that the program it starts is there. It needs a runtime folder, but
// no running systemd, so it works as root in a container too.
TEST_F(InstallTest, SystemdAcceptsTheInstalledUnit) {
  install();
  const std::filesystem::path runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::vector<std::string> environment = plainEnvironment();
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  std::string output;
  EXPECT_TRUE(run({"systemd-analyze", "--user", "verify",
                   (prefix / "lib" / "systemd" / "user" / "trevasse.service").string()},
                  environment, output))
      << output;
  EXPECT_EQ(output, "") << "no warning either";
}

}  // namespace
}  // namespace trevasse::packaging
