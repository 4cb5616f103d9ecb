#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/FileCalls.h"
#include "platform/cups/DocumentPreparation.h"
#include "platform/cups/PreparationWork.h"
#include "support/TempDir.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::platform {
namespace {

using testing::TiffPage;

// A document of the given bytes, in a file of its own.
base::UniqueFd documentOf(const std::string& bytes) {
  base::UniqueFd fd(::memfd_create("document", MFD_CLOEXEC));
  EXPECT_FALSE(base::writeAll(fd.get(), bytes));
  return fd;
}

// Work that goes on until the test lets it finish (or it is told to stop),
// telling the pages as it goes; it finishes with `pages` pages.
class HeldWork {
 public:
  DocumentPreparation::Work work(int pages) {
    return [this, pages](int, std::string_view, const ConversionControl& control) {
      control.pageBegins(3, static_cast<std::size_t>(pages));
      started_.set_value();
      while (!released_ && !control.stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped_ = control.stopped();
      return PreparedDocument{.pages = pages};
    };
  }
  void awaitStart() { started_.get_future().wait(); }
  void release() { released_ = true; }
  [[nodiscard]] bool sawStop() const { return stopped_; }

 private:
  std::promise<void> started_;
  std::atomic<bool> released_{false};
  std::atomic<bool> stopped_{false};
};

// A preparation converting a TIFF of `bytes` into `pages` pages, which goes
// on until `held` is released. The preparation goes first, so that its
// worker has ended before the work it runs goes.
struct HeldFax {
  HeldFax(const std::string& bytes, int pages) : fax(documentOf(bytes)) {
    EXPECT_FALSE(preparation.prepare(fax.get(), TiffToPdfRecipe{}, held.work(pages)).finished);
    held.awaitStart();
  }

  HeldWork held;
  DocumentPreparation preparation;
  base::UniqueFd fax;
};

DocumentPreparation::Work quickWork(int pages) {
  return [pages](int, std::string_view bytes, const ConversionControl&) {
    return PreparedDocument{.pages = pages, .notes = {std::string(bytes)}};
  };
}

// Asks until a quick work is handed over: it is ready within the first
// ask's patience on an idle machine, not always on a busy one. The notifier
// is left as it is, for what the test asks of it.
DocumentPreparation::Answer finishedSoon(DocumentPreparation& preparation, int fd,
                                         const Recipe& recipe,
                                         const DocumentPreparation::Work& work) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    DocumentPreparation::Answer answer = preparation.prepare(fd, recipe, work);
    if (answer.finished || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool becomesReadable(int fd) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 120'000) == 1;
}

// One preparation of each kind at a time: another document of the kind
// waits its turn, while a document of another kind is not held up.
TEST(DocumentPreparation, AnotherOfTheSameKindWaitsWhileOtherKindsGoOn) {
  HeldWork held;  // outlives the preparation, whose worker runs it
  DocumentPreparation preparation;
  const base::UniqueFd longFax = documentOf("long fax");
  const DocumentPreparation::Answer started =
      preparation.prepare(longFax.get(), TiffToPdfRecipe{}, held.work(40));
  ASSERT_FALSE(started.finished);
  held.awaitStart();

  const base::UniqueFd shortFax = documentOf("short fax");
  const base::UniqueFd pdf = documentOf("a pdf");
  const base::UniqueFd text = documentOf("a text");
  const DocumentPreparation::Answer waiting =
      preparation.prepare(shortFax.get(), TiffToPdfRecipe{}, quickWork(1));
  EXPECT_FALSE(waiting.finished);
  EXPECT_EQ(waiting.progress, "waiting for another TIFF to be converted");
  const DocumentPreparation::Answer checked =
      finishedSoon(preparation, pdf.get(), PdfCheckRecipe{}, quickWork(2));
  ASSERT_TRUE(checked.finished) << checked.progress;
  EXPECT_EQ(checked.finished->pages, 2);
  EXPECT_EQ(checked.finished->notes, std::vector<std::string>{"a pdf"}) << "its own bytes";
  const DocumentPreparation::Answer laidOut = finishedSoon(
      preparation, text.get(), TextLayoutRecipe{.pages = 3, .title = "a.txt"}, quickWork(3));
  ASSERT_TRUE(laidOut.finished) << laidOut.progress;
  EXPECT_EQ(laidOut.finished->pages, 3);

  EXPECT_EQ(preparation.prepare(longFax.get(), TiffToPdfRecipe{}, held.work(40)).progress,
            "preparing page 3 of 40");
  EXPECT_TRUE(preparation.busy());
  held.release();
  ASSERT_TRUE(becomesReadable(preparation.notifier()));
  preparation.seen();
  // The same bytes saved anew, in another file, take the result.
  const base::UniqueFd savedAgain = documentOf("long fax");
  const DocumentPreparation::Answer finished =
      preparation.prepare(savedAgain.get(), TiffToPdfRecipe{}, quickWork(0));
  ASSERT_TRUE(finished.finished) << finished.progress;
  EXPECT_EQ(finished.finished->pages, 40);
  EXPECT_FALSE(held.sawStop());
  EXPECT_FALSE(preparation.busy()) << "each result is taken once";
}

// Only the very same bytes take a preparation that is under way: a document
// of the same size that differs anywhere waits its turn instead.
TEST(DocumentPreparation, ADocumentOfTheSameSizeIsKnownByEveryByte) {
  const std::string bytes(200 * 1024, 'a');
  HeldFax running(bytes, 40);
  auto& [held, preparation, fax] = running;

  struct Case {
    const char* what;
    std::size_t changedByte;
  };
  for (const Case& c : {Case{"its first byte differs", 0},
                        Case{"a byte beyond the first chunk read differs", 70 * 1024},
                        Case{"its last byte differs", bytes.size() - 1}}) {
    std::string other = bytes;
    other[c.changedByte] = 'b';
    const base::UniqueFd impostor = documentOf(other);
    const DocumentPreparation::Answer answer =
        preparation.prepare(impostor.get(), TiffToPdfRecipe{}, quickWork(1));
    EXPECT_FALSE(answer.finished) << c.what;
    EXPECT_EQ(answer.progress, "waiting for another TIFF to be converted") << c.what;
  }
  const base::UniqueFd copy = documentOf(bytes);
  EXPECT_EQ(preparation.prepare(copy.get(), TiffToPdfRecipe{}, quickWork(1)).progress,
            "preparing page 3 of 40");
  held.release();
}

// The file a preparation was started from is known again without being
// read; changed in place, it is read and compared like any other file.
TEST(DocumentPreparation, ItsOwnFileIsKnownWithoutBeingReadUntilItChanges) {
  HeldFax running("fax bytes", 40);
  auto& [held, preparation, fax] = running;

  // Through a descriptor that cannot read it, only the file itself tells it.
  const std::string path = "/proc/self/fd/" + std::to_string(fax.get());
  const base::UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  EXPECT_EQ(preparation.prepare(writeOnly.get(), TiffToPdfRecipe{}, quickWork(1)).progress,
            "preparing page 3 of 40");

  // A write tells itself by the file's times; they are set apart here, as a
  // write within the clock's tick would leave them as they were.
  ASSERT_EQ(::pwrite(fax.get(), "F", 1, 0), 1);
  const std::array<timespec, 2> later{timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      timespec{.tv_sec = 2'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::futimens(fax.get(), later.data()), 0);
  EXPECT_EQ(preparation.prepare(fax.get(), TiffToPdfRecipe{}, quickWork(1)).progress,
            "waiting for another TIFF to be converted");
  held.release();
}

// Taking one result leaves the notifier readable while another waits to be
// taken, so the window is still woken for it.
TEST(DocumentPreparation, AFinishedResultStaysSignalledWhileAnotherIsTaken) {
  HeldFax running("fax", 1);
  auto& [held, preparation, fax] = running;
  held.release();
  ASSERT_TRUE(becomesReadable(preparation.notifier()));

  const base::UniqueFd pdf = documentOf("pdf");
  ASSERT_TRUE(finishedSoon(preparation, pdf.get(), PdfCheckRecipe{}, quickWork(1)).finished);
  pollfd ready{.fd = preparation.notifier(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 1) << "the fax's result is still to be taken";
  ASSERT_TRUE(preparation.prepare(fax.get(), TiffToPdfRecipe{}, quickWork(0)).finished);
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "nothing is left to be taken";
}

// The same bytes made into something else are another preparation: a text
// laid out within other pages, or under another title, is not handed the
// PDF of the first.
TEST(DocumentPreparation, TheSameBytesWithAnotherRecipeAreNotHandedTheFirstResult) {
  HeldWork held;  // outlives the preparation, whose worker runs it
  DocumentPreparation preparation;
  const base::UniqueFd text = documentOf("the same text");
  ASSERT_FALSE(
      preparation.prepare(text.get(), TextLayoutRecipe{.pages = 3, .title = "a.txt"}, held.work(3))
          .finished);
  held.awaitStart();
  for (const TextLayoutRecipe& other : {TextLayoutRecipe{.pages = 4, .title = "a.txt"},
                                        TextLayoutRecipe{.pages = 3, .title = "b.txt"}}) {
    const DocumentPreparation::Answer answer = preparation.prepare(text.get(), other, quickWork(9));
    EXPECT_FALSE(answer.finished);
    EXPECT_EQ(answer.progress, "waiting for another text to be laid out");
  }
  held.release();
  ASSERT_TRUE(becomesReadable(preparation.notifier()));
  // Nobody came back for the finished layout: it gives way to the next.
  const DocumentPreparation::Answer next = finishedSoon(
      preparation, text.get(), TextLayoutRecipe{.pages = 4, .title = "a.txt"}, quickWork(4));
  ASSERT_TRUE(next.finished) << next.progress;
  EXPECT_EQ(next.finished->pages, 4);
}

TEST(DocumentPreparation, AShutDownOrTheEndOfThePreparationStopsTheWork) {
  std::atomic<bool> shuttingDown{false};
  HeldWork stoppedByShutDown;
  {
    DocumentPreparation preparation([&] { return shuttingDown.load(); });
    const base::UniqueFd fax = documentOf("fax");
    ASSERT_FALSE(
        preparation.prepare(fax.get(), TiffToPdfRecipe{}, stoppedByShutDown.work(1)).finished);
    stoppedByShutDown.awaitStart();
    shuttingDown = true;
    ASSERT_TRUE(becomesReadable(preparation.notifier()));
  }
  EXPECT_TRUE(stoppedByShutDown.sawStop());

  HeldWork stoppedByEnd;
  {
    DocumentPreparation preparation;
    const base::UniqueFd text = documentOf("text");
    ASSERT_FALSE(
        preparation.prepare(text.get(), TextLayoutRecipe{}, stoppedByEnd.work(1)).finished);
    stoppedByEnd.awaitStart();
  }
  EXPECT_TRUE(stoppedByEnd.sawStop());
}

// The station's own conversion through a preparation: the worker reads the TIFF
// through its own descriptor, after the caller's is gone.
TEST(DocumentPreparation, ATiffIsConvertedAfterTheCallersDescriptorWentAway) {
  testing::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "fax.tif";
  testing::writeTiff(path, std::vector<TiffPage>(20, testing::finePage()));
  const DocumentPreparation::Work conversion = tiffConversionWork(tmp.path(), {}, {});
  DocumentPreparation preparation;
  for (;;) {
    DocumentPreparation::Answer answer;
    {
      const base::UniqueFd tiff(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      answer = preparation.prepare(tiff.get(), TiffToPdfRecipe{}, conversion);
    }
    if (answer.finished) {
      EXPECT_TRUE(answer.finished->outcome.ok()) << answer.finished->outcome.reason();
      EXPECT_EQ(answer.finished->pages, 20);
      EXPECT_GT(::lseek(answer.finished->pdf.get(), 0, SEEK_END), 0);
      break;
    }
    ASSERT_TRUE(becomesReadable(preparation.notifier()));
    preparation.seen();
  }
}

}  // namespace
}  // namespace trevasse::platform
