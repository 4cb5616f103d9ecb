// scripts/run in a copy of its own, with stand-ins for what it calls (the
// build, the package database, the print system, the private scheduler, the
// station, sudo and the user it runs as), so that each of its ways through
// can be walked without root or a printer: what it says, how it ends, and
// that it leaves no folder of its run behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/TempDir.h"

namespace trevasse::packaging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using trevasse::testing::ChildOutput;
using trevasse::testing::ChildProgram;
using trevasse::testing::readFile;
using trevasse::testing::TempDir;
using trevasse::testing::writeFile;

// The system's tools that the script uses on its ways through; everything
// else it calls is a stand-in, and nothing else is on its PATH.
constexpr const char* kTools[] = {"bash", "sh",    "dirname", "sed",   "grep", "mktemp",
                                  "rm",   "chmod", "mkdir",   "sleep", "cat",  "nproc"};

void writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

struct Machine {
  const char* name;
  int uid = 1000;
  bool hasSudo = false;
  bool packagesInstalled = true;
  std::string defaultQueue{};  // empty: none
  bool schedulerStarts = true;
};

// A copy of the source folder's scripts/run and scripts/deps in a folder of
// its own, with stand-ins for the demo's setup, the private scheduler and the
// built station, on a machine as `machine` says.
class ScriptCopy {
 public:
  explicit ScriptCopy(const Machine& machine) {
    for (const char* script : {"scripts/run", "scripts/deps"}) {
      fs::create_directories((top_ / script).parent_path());
      fs::copy_file(fs::path(TREVASSE_SOURCE_FOLDER) / script, top_ / script);
    }
    writeScript(top_ / "scripts/demo/setup", "exit 0\n");
    writeScript(top_ / "build/trevasse", "exit 0\n");
    // It notes each start and stop, and whether sudo gave it root.
    writeScript(top_ / "tests/support/cups/private-cups",
                "echo \"$1${THROUGH_SUDO:+ through sudo}\" >>'" + calls_.string() + "'\n" +
                    (machine.schedulerStarts
                         ? std::string("exit 0\n")
                         : std::string("[ \"$1\" = stop ] || { echo 'private-cups: cupsd did "
                                       "not start' >&2; exit 1; }\n")));

    fs::create_directories(bin_);
    for (const char* tool : kTools) {
      for (const char* folder : {"/usr/bin", "/bin"}) {
        const fs::path found = fs::path(folder) / tool;
        if (!fs::exists(found)) continue;
        fs::create_symlink(found, bin_ / tool);
        break;
      }
    }
    writeScript(bin_ / "cmake", "exit 0\n");
    writeScript(bin_ / "id", "echo " + std::to_string(machine.uid) + "\n");
    writeScript(bin_ / "dpkg-query",
                machine.packagesInstalled ? "printf 'install ok installed'\n" : "exit 1\n");
    writeScript(bin_ / "lpstat",
                machine.defaultQueue.empty()
                    ? "echo 'no system default destination'\n"
                    : "echo 'system default destination: " + machine.defaultQueue + "'\n");
    if (machine.hasSudo) writeScript(bin_ / "sudo", "THROUGH_SUDO=yes exec \"$@\"\n");
    fs::create_directories(tmp_);
  }

  struct Ending {
    int exitCode = -1;
    std::string output;
  };
  Ending run() {
    const fs::path log = dir_ / "run.log";
    ChildProgram program({(bin_ / "bash").string(), (top_ / "scripts/run").string()},
                         {"PATH=" + bin_.string(), "HOME=" + (dir_ / "home").string(),
                          "TMPDIR=" + tmp_.string(), "DISPLAY=:0", "LANG=C.UTF-8"},
                         ChildOutput::appendedTo(log));
    const int status = program.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log)};
  }

  // What the stand-in scheduler was asked, a line a call.
  [[nodiscard]] std::string schedulerCalls() const { return readFile(calls_); }
  // Whether the script left nothing in its temporary folder.
  [[nodiscard]] bool leftNothing() const { return fs::is_empty(tmp_); }

 private:
  TempDir dir_;
  fs::path top_ = dir_ / "top";
  fs::path bin_ = dir_ / "bin";
  fs::path tmp_ = dir_ / "tmp";
  fs::path calls_ = dir_ / "private-cups.calls";
};

TEST(RunScript, WithoutSudoItSaysWhatToDoAndClaimsNoSchedulerItDidNotStart) {
  struct Case {
    Machine machine;
    int exitCode;
    std::vector<std::string> said;
    std::string schedulerCalls;
  };
  const std::string whatToDo =
      "sudo is not installed. Either run scripts/run as root, or install sudo as root (apt-get "
      "install sudo) and run scripts/run as a user who may use it";
  for (const Case& c : {
           Case{.machine = {.name = "packages missing", .packagesInstalled = false},
          .exitCode = 1,
          .said = {"scripts/run: these packages are missing: build-essential cmake ",
                   "installing them needs root, and " + whatToDo,
                   "or install them as root (apt-get install --no-install-recommends "
                   "build-essential cmake "},
          .schedulerCalls = ""},
           Case{.machine = {.name = "no default print queue"},
           .exitCode = 1,
           .said = {"scripts/run: no default print queue, and the private print scheduler "
                    "that stands in for one must run as root; " +
                        whatToDo,
                    "or make a print queue the default (lpoptions -d QUEUE)."},
           .schedulerCalls = ""},
           // Nothing then needs root.
           Case{
               .machine = {.name = "a default print queue", .defaultQueue = "Front-Desk"},
          .exitCode = 0,
          .said = {"printing to the default print queue \"Front-Desk\"", "the station runs as PID"},
          .schedulerCalls = ""},
           Case{.machine = {.name = "sudo", .hasSudo = true},
           .exitCode = 0,
           .said = {"stopped the private print scheduler; the PDFs are in"},
           .schedulerCalls = "start through sudo\nstop through sudo\n"},
           Case{.machine = {.name = "root", .uid = 0},
           .exitCode = 0,
           .said = {"stopped the private print scheduler; the PDFs are in"},
           .schedulerCalls = "start\nstop\n"},
           Case{.machine = {.name = "root, a scheduler that does not start",
                           .uid = 0,
                           .schedulerStarts = false},
           .exitCode = 1,
           .said = {"private-cups: cupsd did not start\n",
                    "scripts/run: the private print scheduler did not start (see above)"},
           .schedulerCalls = "start\n"},
       }) {
    SCOPED_TRACE(c.machine.name);
    ScriptCopy copy(c.machine);
    const ScriptCopy::Ending ending = copy.run();
    EXPECT_EQ(ending.exitCode, c.exitCode) << ending.output;
    for (const std::string& words : c.said) EXPECT_THAT(ending.output, HasSubstr(words));
    EXPECT_THAT(ending.output, Not(HasSubstr("command not found")));
    if (c.schedulerCalls.find("stop") == std::string::npos) {
      EXPECT_THAT(ending.output, Not(HasSubstr("stopped the private print scheduler")));
    }
    EXPECT_EQ(copy.schedulerCalls(), c.schedulerCalls);
    EXPECT_TRUE(copy.leftNothing()) << "the run's own folder is removed";
  }
}

}  // namespace
}  // namespace trevasse::packaging
