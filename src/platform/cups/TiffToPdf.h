#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Outcome.h"

namespace trevasse::platform {

// A TIFF with more pages than this is refused. A fax of a thousand pages is
// already a ream of paper; anything longer is a mistake or an attempt to tie
// up the printer, and the whole file would reach the print filters at once.
inline constexpr std::size_t kMaxTiffPages = 1000;

// A page wider or taller than this many pixels, or with more pixels than
// kMaxTiffPagePixels, is refused. A TIFF compresses blank paper to almost
// nothing, so a small file can describe a page that the print filters would
// take minutes and gigabytes to render; a 600 dpi A3 page is about 7000 by
// 10000 pixels, well inside both limits.
inline constexpr std::uint32_t kMaxTiffPageSide = 32768;
inline constexpr std::uint64_t kMaxTiffPagePixels = std::uint64_t{1} << 28;

// What TiffToPdf::convert made of a TIFF. The outcome is done when the PDF
// holds every page; permanent for a page the printer cannot be given (16-bit,
// an odd colour model, too large, damaged); transient when the PDF could not
// be written (a full disk), where trying again may work. Its reason says what
// went wrong, e.g. "page 2 has 16 bits per sample".
struct TiffConversion {
  base::Outcome outcome = base::Outcome::done();
  std::size_t pages = 0;  // pages in the PDF when converted
  // What the log should say about the conversion ("page 2 gives no
  // resolution: taken as a fax page at 204 x 196 dpi").
  std::vector<std::string> notes{};
};

// Turns a TIFF into a PDF with one page per TIFF page. The print system on
// its own prints only the first page of a multi-page TIFF, and a fax is
// exactly that. Each page is sized from its own horizontal and vertical
// resolution, since fax pages have oblong pixels (204 by 98 dpi, for
// example). A bilevel page coded as CCITT Group 4 in one strip goes into the
// PDF unchanged, so the fax's own compressed data is what gets printed; other
// 1-bit and 8-bit pages are decoded and embedded with Flate.
class TiffToPdf {
 public:
  // Reads the TIFF from the start of `tiffFd` and writes the PDF at the
  // current position of `pdfFd`. Neither descriptor is closed. A TIFF of
  // more than `maxPages` pages is refused before any page is converted.
  static TiffConversion convert(int tiffFd, int pdfFd, std::size_t maxPages = kMaxTiffPages);
};

}  // namespace trevasse::platform
