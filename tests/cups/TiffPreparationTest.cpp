#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cups/TiffPreparation.h"
#include "support/TempDir.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::platform {
namespace {

using testing::TiffPage;

class TiffPreparationTest : public ::testing::Test {
 protected:
  base::UniqueFd tiffOf(const std::string& name, std::size_t pages) {
    const std::filesystem::path path = tmp_.path() / name;
    testing::writeTiff(path, std::vector<TiffPage>(pages, testing::finePage()));
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  TiffPreparation::Answer prepare(const base::UniqueFd& tiff) {
    return preparation_.prepare(tiff.get(), scratch_, {}, {});
  }

  // Asks until the conversion of `tiff` is handed over; the pages of its PDF.
  std::size_t pagesOnceFinished(const base::UniqueFd& tiff) {
    for (;;) {
      TiffPreparation::Answer answer = prepare(tiff);
      if (answer.finished) {
        EXPECT_TRUE(answer.finished->conversion.outcome.ok())
            << answer.finished->conversion.outcome.reason();
        return answer.finished->conversion.pages;
      }
      pollfd finished{.fd = preparation_.notifier(), .events = POLLIN, .revents = 0};
      if (::poll(&finished, 1, 120'000) != 1) {
        ADD_FAILURE() << "the conversion did not finish";
        return 0;
      }
      preparation_.seen();
    }
  }

  testing::TempDir tmp_;
  TiffPreparation::ScratchFile scratch_ = [this](std::string&) {
    std::string pattern = (tmp_.path() / "pdf-XXXXXX").string();
    base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    ::unlink(pattern.c_str());
    return fd;
  };
  TiffPreparation preparation_;
};

// One conversion at a time: another TIFF waits its turn, a finished PDF that
// nobody came back for gives way to it, and each PDF goes to the TIFF it
// was made of.
TEST_F(TiffPreparationTest, AnotherTiffWaitsItsTurnAndEachGetsItsOwnPdf) {
  const base::UniqueFd longFax = tiffOf("long.tif", 40);
  const base::UniqueFd shortFax = tiffOf("short.tif", 1);

  const TiffPreparation::Answer started = prepare(longFax);
  ASSERT_FALSE(started.finished);
  EXPECT_EQ(started.progress.rfind("preparing", 0), 0U) << started.progress;
  const TiffPreparation::Answer waiting = prepare(shortFax);
  EXPECT_FALSE(waiting.finished);
  EXPECT_EQ(waiting.progress, "waiting for another TIFF to be converted");
  EXPECT_TRUE(preparation_.busy());

  // The long fax's PDF is done, but its owner does not come back first.
  pollfd finished{.fd = preparation_.notifier(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&finished, 1, 120'000), 1);
  EXPECT_EQ(pagesOnceFinished(shortFax), 1U);
  EXPECT_EQ(pagesOnceFinished(longFax), 40U) << "converted afresh for its owner";
  EXPECT_FALSE(preparation_.busy());
}

}  // namespace
}  // namespace trevasse::platform
