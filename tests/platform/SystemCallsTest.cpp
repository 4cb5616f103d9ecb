// The system-call layer under every file and socket user: what it promises
// must hold when the kernel takes little at a time and signals interrupt it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/FileCalls.h"
#include "base/Maildir.h"
#include "base/UniqueFd.h"
#include "base/WholeFile.h"
#include "support/TempDir.h"

namespace trevasse::base {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::atomic<int> interruptions{0};
void countInterruption(int) { ++interruptions; }

// Signals without SA_RESTART, as a program gets them from a handler that
// someone installed without it: a blocked read or write then ends early.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SystemCalls, EverythingWrittenArrivesThroughASmallPipeWhileSignalsInterruptBothEnds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // The smallest pipe the kernel makes: every write blocks and is cut short.
  ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);

  // Enough data that the transfer outlasts many rounds of the interrupter,
  // also on a machine busy with other work.
  std::string sent(1 << 23, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);

  const InterruptingSignal signal;
  interruptions = 0;
  std::string received;
  std::error_code readError;
  std::atomic<bool> reading{true};
  std::atomic<bool> interrupting{true};
  std::atomic<pthread_t> readerThread{};
  std::thread reader([&] {
    readerThread = ::pthread_self();
    readError = readAll(readEnd.get(), received);
    reading = false;
    // A signal for a thread that has ended may not be sent: stay until the
    // interrupter has stopped.
    while (interrupting) std::this_thread::yield();
  });
  while (readerThread.load() == pthread_t{}) std::this_thread::yield();
  const pthread_t writerThread = ::pthread_self();
  std::atomic<bool> writing{true};
  std::thread interrupter([&] {
    while (writing || reading) {
      if (writing) ::pthread_kill(writerThread, SIGUSR1);
      if (reading) ::pthread_kill(readerThread, SIGUSR1);
      std::this_thread::yield();
    }
    interrupting = false;
  });

  // Signals are on their way before the first byte goes.
  while (interruptions.load() == 0) std::this_thread::yield();
  const int before = interruptions.load();
  const std::error_code writeError = writeAll(writeEnd.get(), sent);
  writing = false;
  // The reader now sees the end of the data. A signal still on its way may
  // cut the close(2) itself short, which closes the pipe all the same.
  (void)writeEnd.close();
  reader.join();
  interrupter.join();

  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_FALSE(readError) << readError.message();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
  EXPECT_GT(interruptions.load(), before) << "no signal came while the data went through";
}

TEST(SystemCalls, ADescriptorIsClosedOnceByWhoeverOwnsItLast) {
  std::error_code error;
  UniqueFd last;
  int number = -1;
  int reopened = -1;
  {
    UniqueFd first = openFile("/dev/null", O_RDONLY, error);
    ASSERT_TRUE(first) << error.message();
    number = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    last = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(isOpen(number));

    last.reset();
    EXPECT_FALSE(isOpen(number));
    // The system hands out the lowest free number, so the next file gets the
    // same one; an owner that closed again on its way out would close it.
    reopened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reopened, number);
  }
  EXPECT_TRUE(isOpen(reopened)) << "a moved-from owner closed the number again";
  UniqueFd(reopened).reset();
}

TEST(SystemCalls, ReadingUpToASizeStopsAtTheEndAndLeavesTheFilePositionAlone) {
  TempDir dir;
  writeFile(dir / "note", "hello world");
  std::error_code error;
  const UniqueFd fd = openFile(dir / "note", O_RDONLY, error);
  ASSERT_FALSE(error) << error.message();

  std::string part = "> ";
  EXPECT_FALSE(readUpTo(fd.get(), 6, 100, part));
  EXPECT_EQ(part, "> world");
  part.clear();
  EXPECT_FALSE(readUpTo(fd.get(), 0, 5, part));
  EXPECT_EQ(part, "hello");

  std::string rest;
  EXPECT_FALSE(readAll(fd.get(), rest));
  EXPECT_EQ(rest, "hello world");
}

TEST(SystemCalls, AFileThatMustBeNewLeavesAnExistingOneAsItWas) {
  TempDir dir;
  writeFile(dir / "message", "the older message");

  const std::error_code error = writeFileDurably(dir / "message", "a new one", O_EXCL);

  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_EQ(readFile(dir / "message"), "the older message");
}

TEST(SystemCalls, AMaildirIsMadeForItsOwnerOnlyAndAFileInTheWayIsNamed) {
  TempDir dir;
  ASSERT_FALSE(ensureMaildir(dir / "Outbox"));
  for (const char* folder : {"", "tmp", "new", "cur"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / "Outbox" / folder).c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700U) << folder;
  }
  EXPECT_FALSE(ensureMaildir(dir / "Outbox")) << "a Maildir that is there is fine as it is";

  std::filesystem::create_directory(dir / "Sent");
  writeFile(dir / "Sent" / "new", "not a folder");
  const FolderError failed = ensureMaildir(dir / "Sent");
  EXPECT_EQ(failed.path, dir / "Sent" / "new");
  EXPECT_EQ(failed.code, std::errc::not_a_directory);
}

}  // namespace
}  // namespace trevasse::base
