#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/CrashRecord.h"
#include "journal/CrashHistory.h"
#include "support/TempDir.h"

namespace trevasse::journal {
namespace {

using testing::TempDir;

// A fax's identity with the characters a record must escape.
const std::string kFax = "maildir:1700000000.M1P2.host\tnew";

// Runs `work` in a child process that records its crashes into `file`, and
// waits for the child's end. Whatever the child does, this process goes on.
void inChild(const std::filesystem::path& file,
             const std::function<void(CrashHistory& history)>& work) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    CrashHistory history(file);
    if (history.load().failed()) ::_exit(100);
    work(history);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not crash";
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << "the history did not load";
}

// A real fault, not a signal sent: the handler must let the instruction
// strike again under the action that stood before it. A page that may not be
// written is used rather than a null pointer, which the undefined-behaviour
// sanitizer would stop at before the fault.
void segmentationFault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) ::_exit(101);
  *static_cast<volatile int*>(page) = 1;
}

// Runs out of stack, as a parser that recurses without bound does; the
// handler then has only its own stack to run on.
// Deep enough for any stack a thread is given; the limit only keeps the
// compiler from calling the recursion endless.
int volatile recursionLimit = 1 << 30;
int recurseDeeply(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursionLimit) return frame[0];
  return recurseDeeply(depth + 1) + frame[0];
}
void stackOverflow() { (void)recurseDeeply(0); }

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
};

class CrashRecording : public ::testing::TestWithParam<CrashCase> {
 protected:
  TempDir dir;
  std::filesystem::path file() const { return CrashHistory::fileNextTo(dir / "data" / "journal"); }
};

// Each crash signal, struck while the station works on a message, is laid at
// that message's door; two of them set it aside for good, with the signal in
// the reason.
TEST_P(CrashRecording, TwoCrashesOnOneMessageSetItAside) {
  const CrashCase& crash = GetParam();
  for (int time = 1; time <= 2; ++time) {
    inChild(file(), [&](CrashHistory&) {
      const base::CrashScope scope(kFax);
      crash.crash();
    });
    CrashHistory history(file());
    ASSERT_TRUE(history.load().ok());
    EXPECT_EQ(history.crashes(kFax), time);
    EXPECT_EQ(history.setAside(kFax), time == 2);
  }
  CrashHistory history(file());
  ASSERT_TRUE(history.load().ok());
  EXPECT_NE(history.reason(kFax).find("crashed 2 times"), std::string::npos)
      << history.reason(kFax);
  EXPECT_NE(history.reason(kFax).find("signal " + std::to_string(crash.signal)), std::string::npos)
      << history.reason(kFax);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashRecording,
    ::testing::Values(CrashCase{"SegmentationFault", segmentationFault, SIGSEGV},
                      CrashCase{"StackOverflow", stackOverflow, SIGSEGV},
                      CrashCase{"Abort", [] { std::abort(); }, SIGABRT},
                      CrashCase{"BusError", [] { ::raise(SIGBUS); }, SIGBUS},
                      CrashCase{"ArithmeticError", [] { ::raise(SIGFPE); }, SIGFPE},
                      CrashCase{"IllegalInstruction", [] { ::raise(SIGILL); }, SIGILL}),
    [](const ::testing::TestParamInfo<CrashCase>& row) { return std::string(row.param.name); });

class CrashHistoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file() const { return CrashHistory::fileNextTo(dir / "data" / "journal"); }
  int crashesOf(const std::string& identity) const {
    CrashHistory history(file());
    EXPECT_TRUE(history.load().ok());
    return history.crashes(identity);
  }
};

// A station that is killed (by a person, the out-of-memory killer, a power
// loss) writes nothing: only a crash blames a message. So does a crash
// outside any message's work.
TEST_F(CrashHistoryTest, OnlyACrashWhileWorkingOnAMessageCounts) {
  inChild(file(), [](CrashHistory&) {
    const base::CrashScope scope(kFax);
    ::raise(SIGKILL);
  });
  inChild(file(), [](CrashHistory&) { segmentationFault(); });
  inChild(file(), [](CrashHistory&) {
    { const base::CrashScope finished("mail-done"); }
    segmentationFault();
  });
  EXPECT_EQ(crashesOf(kFax), 0);
  EXPECT_EQ(crashesOf("mail-done"), 0);
}

// The work on a message's document runs on a worker thread that takes the
// message along; the message the window works on meanwhile is not blamed.
TEST_F(CrashHistoryTest, ACrashOnAWorkerIsLaidAtTheDoorOfTheMessageItsWorkCameWith) {
  inChild(file(), [](CrashHistory&) {
    std::shared_ptr<const base::CrashSubject> subject;
    {
      const base::CrashScope scope(kFax);
      subject = base::currentCrashSubject();
    }
    const base::CrashScope window("mail-on-the-window");
    std::thread worker([subject] {
      const base::CrashScope scope(subject);
      segmentationFault();
    });
    worker.join();
  });
  EXPECT_EQ(crashesOf(kFax), 1);
  EXPECT_EQ(crashesOf("mail-on-the-window"), 0);
}

// Setting a message aside is told once, not at every start; a message that
// is complete leaves nothing behind, and crashes after that are still
// recorded.
TEST_F(CrashHistoryTest, WhatWasToldIsKeptAndACompletedMessageIsForgotten) {
  for (int time = 0; time < 2; ++time) {
    inChild(file(), [](CrashHistory&) {
      const base::CrashScope scope(kFax);
      segmentationFault();
    });
  }
  inChild(file(), [](CrashHistory&) {
    const base::CrashScope scope("fax-2");
    segmentationFault();
  });
  {
    CrashHistory history(file());
    ASSERT_TRUE(history.load().ok());
    EXPECT_FALSE(history.told(kFax));
    history.markTold(kFax);
  }
  {
    CrashHistory history(file());
    ASSERT_TRUE(history.load().ok());
    EXPECT_TRUE(history.told(kFax));
    history.forget("fax-2");
    EXPECT_TRUE(history.setAside(kFax)) << "what another message left stays";
  }
  EXPECT_EQ(crashesOf("fax-2"), 0);

  // The handler writes into the file as rewritten, not the one it replaced.
  inChild(file(), [](CrashHistory& history) {
    history.forget(kFax);
    const base::CrashScope scope("fax-3");
    segmentationFault();
  });
  EXPECT_EQ(crashesOf(kFax), 0);
  EXPECT_EQ(crashesOf("fax-3"), 1);
}

}  // namespace
}  // namespace trevasse::journal
