#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/Outcome.h"

namespace trevasse::platform {

// A page of a PDF someone sent may be at most this many times as wide and as
// long as the largest paper its print queue offers, either way round. A
// drawing or a poster shrunk onto office paper is a few times its size (A0
// is four times A4 and 2.8 times A3), and a page shrunk further is no longer
// read on paper, while the print system's cost grows with the page: one of
// 200 by 200 inches holding one large image took it 14 s and 280 MB.
inline constexpr int kMaxPageToPaper = 4;

// The size of a sheet of paper in PDF points (1/72 inch).
struct PaperSize {
  double width = 0;
  double height = 0;

  friend bool operator==(const PaperSize&, const PaperSize&) = default;
};

// What reading a PDF the way a viewer would found out before it is printed.
struct PdfCheck {
  // Done when the PDF opens without a password; permanent when it needs one
  // or cannot be opened at all (the reason says which); transient when the
  // file could not be read.
  base::Outcome outcome = base::Outcome::done();
  int pages = 0;  // its page count, once it opened
};

// Opens the PDF behind `fd` (of `size` bytes, read from its start) with
// poppler. The print filters would otherwise find a locked or damaged PDF
// only once the job runs, and print a blank page or nothing, while the
// station counted it as printed.
PdfCheck checkPdf(int fd, std::uint64_t size);
// The same for a PDF already read.
//
// Checks run on the window's thread and on a worker at once, each with a
// document of its own. Poppler's loading is safe so; its rendering keeps
// shared state of its own, so a check must never render a page.
PdfCheck checkPdf(std::string_view bytes);
// The same for a PDF someone sent, which is refused for good as well when
// it has more than `pageCap` pages (0: any number), or a page whose paper
// (its media box) is wider or longer, either way round, than kMaxPageToPaper
// times `largestPaper` (none: any size).
PdfCheck checkPdf(std::string_view bytes, int pageCap,
                  const std::optional<PaperSize>& largestPaper);

}  // namespace trevasse::platform
