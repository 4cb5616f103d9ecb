#pragma once

#include <cstdint>
#include <string_view>

#include "base/Outcome.h"

namespace trevasse::platform {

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

}  // namespace trevasse::platform
