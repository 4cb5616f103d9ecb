// How long turning a fax's TIFF into the PDF for the printer takes, and how
// quickly the work budget refuses a small file that asks for hours of it:
//   - a real-sized fax: 100 fine pages (1728 x 2200 at 204 x 196 dpi) with
//     text-like content, coded as Group 4, each decoded once and then copied;
//   - the same pages coded as Group 3 in strips, decoded into Flate;
//   - 5 pages of 4-bit grey at 200 dpi, through libtiff's RGBA reader;
//   - a 150 KB file of 1000 pages of 16384 x 16384 pixels that share one
//     strip (before the budget: about three hours), which must be refused
//     at once (under a tenth of a second), before any page is decoded.
//
// Usage: tiff_to_pdf_bench [FOLDER]   (files are written there; default /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cups/TiffToPdf.h"
#include "support/cups/TiffMaker.h"

namespace {

using Clock = std::chrono::steady_clock;
using trevasse::platform::TiffConversion;
using trevasse::platform::TiffToPdf;
using trevasse::testing::finePage;
using trevasse::testing::TiffPage;

struct Run {
  double seconds = 0;
  TiffConversion conversion{};
  std::uintmax_t pdfBytes = 0;
};

// The best of three conversions.
Run convert(const std::filesystem::path& tiff, const std::filesystem::path& pdf) {
  Run best;
  best.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    const int in = ::open(tiff.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(pdf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const Clock::time_point start = Clock::now();
    TiffConversion conversion = TiffToPdf::convert(in, out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(in);
    ::close(out);
    if (seconds < best.seconds) {
      best = {seconds, std::move(conversion), std::filesystem::file_size(pdf)};
    }
  }
  return best;
}

double report(const char* what, const std::filesystem::path& tiff,
              const std::filesystem::path& pdf) {
  const Run run = convert(tiff, pdf);
  std::printf(
      "%-44s %8.1f KB in: %8.3f s, %zu pages, %8.1f KB out%s%s\n", what,
      static_cast<double>(std::filesystem::file_size(tiff)) / 1024, run.seconds,
      run.conversion.pages, static_cast<double>(run.pdfBytes) / 1024,
      run.conversion.outcome.ok() ? "" : "; refused: ", run.conversion.outcome.reason().c_str());
  return run.seconds;
}
}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path tiff = folder / "trevasse-bench.tif";
  const std::filesystem::path pdf = folder / "trevasse-bench.pdf";

  trevasse::testing::writeTiff(tiff,
                               std::vector<TiffPage>(100, finePage(COMPRESSION_CCITTFAX4, 0)));
  const double fax = report("100 fine pages, Group 4, one strip each", tiff, pdf);

  trevasse::testing::writeTiff(tiff,
                               std::vector<TiffPage>(100, finePage(COMPRESSION_CCITTFAX3, 128)));
  report("100 fine pages, Group 3 in strips", tiff, pdf);

  const TiffPage grey{.width = 1654,  // A4 at 200 dpi
                      .height = 2339,
                      .xResolution = 200,
                      .yResolution = 200,
                      .bitsPerSample = 4,
                      .photometric = PHOTOMETRIC_MINISBLACK,
                      .compression = COMPRESSION_LZW};
  trevasse::testing::writeTiff(tiff, std::vector<TiffPage>(5, grey));
  report("5 A4 pages of 4-bit grey (RGBA reader)", tiff, pdf);

  TiffPage blank;
  blank.width = 16384;
  blank.height = 16384;
  blank.pixels.assign(blank.rowBytes() * blank.height, 0);
  trevasse::testing::writeSharedStripTiff(tiff, blank, 1000);
  const double bomb = report("1000 pages of 16384 x 16384, one strip", tiff, pdf);

  std::printf("the bomb is refused in %.3f s (target: under 0.1 s; before the budget, about 3 h)\n",
              bomb);
  std::printf("the real fax takes %.3f s (target: under 1 s for 100 pages)\n", fax);
  std::filesystem::remove(tiff);
  std::filesystem::remove(pdf);
  return 0;
}
