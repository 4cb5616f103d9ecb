#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Outcome.h"

namespace trevasse::platform {

// A TIFF with more pages than this is refused. A fax of a thousand pages is
// already a ream of paper; anything longer is a mistake or an attempt to tie
// up the printer, and the whole file would reach the print filters at once.
inline constexpr std::size_t kMaxTiffPages = 1000;

// A page wider or taller than this many pixels, or with more pixels than
// kMaxTiffPagePixels, is not decoded. A TIFF compresses blank paper to almost
// nothing, so a small file can describe a page that the print filters would
// take minutes and gigabytes to render; a 600 dpi A3 page is about 7000 by
// 10000 pixels, well inside both limits.
inline constexpr std::uint32_t kMaxTiffPageSide = 32768;
inline constexpr std::uint64_t kMaxTiffPagePixels = std::uint64_t{1} << 28;

// The pixels of all pages of one TIFF together. Every page may point at the
// same few compressed bytes, so a file of a megabyte can ask for hours of
// decoding however small each page is; the whole file is refused before any
// page is decoded. A hundred pages of a superfine fax (1728 by 4400 pixels)
// are 760 million pixels and fit.
inline constexpr std::uint64_t kMaxTiffPixels = std::uint64_t{1} << 30;

// The tags one page's description may have. libtiff sorts a page's tags,
// and adds each one it does not know to its table of fields, every time it
// reads that page, at a cost that grows with the square of their number: a
// page of 4,000 tags of no meaning takes a tenth of a second to read, and a
// file of 48 MB can hold a thousand such pages, read twice each. A fax page
// has about fifteen tags, and a page from a scanner or an image editor a few
// dozen; at 512 a page reads in two milliseconds. The count is taken from
// the file's own bytes, before libtiff reads the page.
inline constexpr std::uint64_t kMaxTiffPageTags = 512;

// The PDF made of one TIFF, which the print system then has to take in and
// render. A hundred fax pages make a few megabytes.
inline constexpr std::uint64_t kMaxTiffPdfBytes = std::uint64_t{256} * 1024 * 1024;

// What one conversion may cost.
struct TiffLimits {
  std::size_t pages = kMaxTiffPages;  // never above kMaxTiffPages
  std::uint64_t pixels = kMaxTiffPixels;
  std::uint64_t pdfBytes = kMaxTiffPdfBytes;

  friend bool operator==(const TiffLimits&, const TiffLimits&) = default;
};

// Lets whoever runs a long conversion follow it and end it early.
struct ConversionControl {
  // Asked before each page and between the rows or bands of a page; true
  // ends the conversion at once, with a transient outcome (a later attempt
  // converts the TIFF afresh).
  std::function<bool()> stopped{};
  // Told as each page begins: its number counted from 1, and the pages in all.
  std::function<void(std::size_t page, std::size_t pages)> pageBegins{};
};

// The paper each page goes on, in PDF points (1/72 inch), and the margins at
// its edges where the printer cannot print. A4 with no margins unless told.
struct Sheet {
  double width = 595.2756;
  double height = 841.8897;
  double left = 0;
  double bottom = 0;
  double right = 0;
  double top = 0;

  friend bool operator==(const Sheet&, const Sheet&) = default;
};

// What TiffToPdf::convert made of a TIFF. The outcome is done when the PDF
// holds every page that could be read, and a page in place of each one that
// could not; permanent when no page could be read, or the file is over its
// TiffLimits; transient when the PDF could not be written (a full disk),
// where trying again may work. Its reason says what went wrong.
struct TiffConversion {
  base::Outcome outcome = base::Outcome::done();
  std::size_t pages = 0;  // pages in the PDF when converted, replacements included
  // What the log should say about the conversion ("page 2 gives no
  // resolution: taken as a fax page at 204 x 196 dpi", "page 2 of 3 could
  // not be read: …").
  std::vector<std::string> notes{};
};

// Turns a TIFF into a PDF with one sheet per TIFF page. The print system on
// its own prints only the first page of a multi-page TIFF, and a fax is
// exactly that. Each page comes out at the size it was sent, from its own
// horizontal and vertical resolution (fax pages have oblong pixels, 204 by 98
// dpi for example), in the top left corner of the printable part of `sheet`;
// a page larger than that is scaled down to fit, never up, and never turned.
// A bilevel page coded as CCITT Group 4 in one strip goes into the PDF
// unchanged once it has been decoded without error, so the fax's own
// compressed data is what gets printed; other 1-bit and 8-bit pages are
// decoded and embedded with Flate, and any other kind libtiff can read
// through its RGBA reader. A page that cannot be read at all is replaced by a
// sheet that says so, and the rest is printed.
class TiffToPdf {
 public:
  // Reads the TIFF from the start of `tiffFd` and writes the PDF at the
  // current position of `pdfFd`. Neither descriptor is closed. A TIFF over
  // `limits` in pages or pixels is refused before any page is decoded, and
  // one with a page of more than kMaxTiffPageTags tags before any page is
  // read.
  // `control` is asked as the work goes on.
  static TiffConversion convert(int tiffFd, int pdfFd, const Sheet& sheet = {},
                                const TiffLimits& limits = {},
                                const ConversionControl& control = {});
};

}  // namespace trevasse::platform
