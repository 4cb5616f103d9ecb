// A sent text laid out beside the window: the work a preparation runs for it
// makes a PDF within its pages, says what it left out, and ends early on a
// shut-down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <string>

#include "base/FileCalls.h"
#include "platform/cups/DocumentPreparation.h"
#include "platform/cups/PreparationWork.h"
#include "platform/qtprint/QtTextTypesetter.h"
#include "support/TempDir.h"

namespace trevasse::platform {
namespace {

// The lines go into an anonymous memory file, which is gone once the returned descriptor closes.
// writeAll reports a failure by a value that tests true, hence EXPECT_FALSE.
base::UniqueFd textOf(int lines) {
  base::UniqueFd fd(::memfd_create("text", MFD_CLOEXEC));
  std::string text;
  for (int line = 1; line <= lines; ++line) text += "Line " + std::to_string(line) + "\n";
  EXPECT_FALSE(base::writeAll(fd.get(), text));
  return fd;
}

// Asks until the preparation hands its result over.
PreparedDocument onceReady(DocumentPreparation& preparation, int fd, const Recipe& recipe,
                           const DocumentPreparation::Work& work) {
  for (;;) {
    DocumentPreparation::Answer answer = preparation.prepare(fd, recipe, work);
    if (answer.finished) return std::move(*answer.finished);
    pollfd finished{.fd = preparation.notifier(), .events = POLLIN, .revents = 0};
    // poll gives 0 once 120,000 ms (two minutes) have passed and -1 on an error. Both count as a
    // failure and return an empty result, so a notifier that stays silent does not keep the loop
    // waiting for good.
    if (::poll(&finished, 1, 120'000) != 1) {
      ADD_FAILURE() << "the layout did not finish";
      return {};
    }
    preparation.seen();
  }
}

TEST(TextLayoutWork, MakesAPdfWithinItsPagesAndSaysWhatItLeftOut) {
  testing::TempDir tmp;
  QtTextTypesetter typesetter(tmp.path());
  DocumentPreparation preparation;
  const base::UniqueFd text = textOf(1000);
  const PreparedDocument laidOut =
      onceReady(preparation, text.get(), TextLayoutRecipe{.pages = 2, .title = "notes.txt"},
                textLayoutWork(typesetter, tmp.path(), 2, "notes.txt"));
  ASSERT_TRUE(laidOut.outcome.ok()) << laidOut.outcome.reason();
  ASSERT_TRUE(laidOut.pdf);
  EXPECT_EQ(laidOut.pages, 2);
  // Ends the test when the count is wrong, since notes[0] below must not be read from an empty
  // list.
  ASSERT_EQ(laidOut.notes.size(), 1U);
  EXPECT_THAT(
      laidOut.notes[0],
      ::testing::MatchesRegex("laid out within 2 pages \\(DocumentPages in \\[Printout\\]\\); "
                              "[0-9,]+ more lines not printed"));
}

TEST(TextLayoutWork, AShutDownEndsTheLayoutWithAFailureForNow) {
  testing::TempDir tmp;
  QtTextTypesetter typesetter(tmp.path());
  // Declared ahead of the preparation, whose callback refers to it: locals are destroyed in
  // reverse order, so the flag outlives the callback.
  std::atomic<bool> shuttingDown{false};
  DocumentPreparation preparation([&] { return shuttingDown.load(); });
  // Without a page cap this is some 4,000 pages: seconds of work.
  const base::UniqueFd text = textOf(250'000);
  const TextLayoutRecipe recipe{.pages = 0, .title = "long.txt"};
  const DocumentPreparation::Work work = textLayoutWork(typesetter, tmp.path(), 0, "long.txt");
  // An unfinished first answer shows that the layout is still under way when the flag is raised; a
  // finished one would leave the shut-down nothing to stop.
  ASSERT_FALSE(preparation.prepare(text.get(), recipe, work).finished);
  shuttingDown = true;
  const PreparedDocument stopped = onceReady(preparation, text.get(), recipe, work);
  EXPECT_TRUE(stopped.outcome.failed());
  EXPECT_FALSE(stopped.outcome.permanent()) << "a later run lays it out afresh";
  EXPECT_EQ(stopped.outcome.reason(), "the layout of the text was stopped");
}

}  // namespace
}  // namespace trevasse::platform
