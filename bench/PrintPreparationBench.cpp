// How long the window's thread is held when a fax of 100 fine pages (1728 x
// 2200 at 204 x 196 dpi, Group 4) is made ready for the printer:
//   - before: the TIFF converted in the caller's thread, as one tick did it;
//   - after: the conversion on the preparation's worker, the caller asking
//     once a frame (16 ms) until the PDF is ready, as the scans do.
// It reports the longest single call in each case (the window's longest
// stall) and the time until the PDF was ready. No print scheduler is needed.
//
// Usage: print_preparation_bench [FOLDER]   (files are written there; default /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "platform/cups/TiffPreparation.h"
#include "support/cups/TiffMaker.h"

namespace {

using Clock = std::chrono::steady_clock;
using trevasse::base::UniqueFd;
using trevasse::platform::TiffPreparation;

constexpr auto kFrame = std::chrono::milliseconds(16);

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

UniqueFd scratchIn(const std::filesystem::path& folder) {
  std::string pattern = (folder / "trevasse-bench-XXXXXX").string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path tiff = folder / "trevasse-preparation-bench.tif";
  trevasse::testing::writeTiff(
      tiff, std::vector<trevasse::testing::TiffPage>(100, trevasse::testing::finePage()));
  const UniqueFd in(::open(tiff.c_str(), O_RDONLY | O_CLOEXEC));

  const UniqueFd inlinePdf = scratchIn(folder);
  const Clock::time_point before = Clock::now();
  const trevasse::platform::TiffConversion converted =
      trevasse::platform::TiffToPdf::convert(in.get(), inlinePdf.get());
  const double inlineStall = millisecondsSince(before);

  TiffPreparation preparation;
  const TiffPreparation::ScratchFile scratch = [&folder](std::string&) {
    return scratchIn(folder);
  };
  double longestCall = 0;
  int calls = 0;
  const Clock::time_point started = Clock::now();
  for (;;) {
    const Clock::time_point call = Clock::now();
    TiffPreparation::Answer answer = preparation.prepare(in.get(), scratch, {}, {});
    longestCall = std::max(longestCall, millisecondsSince(call));
    ++calls;
    if (answer.finished) break;
    std::this_thread::sleep_for(kFrame);
  }
  const double ready = millisecondsSince(started);

  std::printf("before: %zu pages converted in the window's thread: one stall of %.1f ms\n",
              converted.pages, inlineStall);
  std::printf(
      "after:  longest call %.1f ms over %d calls a frame apart; the PDF ready after %.1f ms\n",
      longestCall, calls, ready);
  std::printf("(target: no call longer than a frame, %lld ms, beyond reading the TIFF once)\n",
              static_cast<long long>(kFrame.count()));
  std::filesystem::remove(tiff);
  return 0;
}
