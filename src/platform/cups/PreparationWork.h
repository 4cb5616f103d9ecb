#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/TextPages.h"
#include "platform/cups/DocumentPreparation.h"
#include "platform/cups/PdfCheck.h"

namespace trevasse::platform {

// What is done to each kind of document someone sent before it goes to the
// printer, as work for a DocumentPreparation. Each runs on a worker thread;
// the PDFs they make live in a private file in `folder` that is gone once
// its descriptor is closed.

// Opens a PDF the way a viewer would and counts its pages; refused for good
// when it needs a password, does not open, has more than `pageCap` pages
// (0: any number), or has a page more than kMaxPageToPaper times the
// `largestPaper` of its queue (none: any size). The PDF itself goes out.
// Poppler cannot be interrupted, so a shut-down waits for the check to end.
DocumentPreparation::Work pdfCheckWork(int pageCap,
                                       std::optional<PaperSize> largestPaper = std::nullopt);

// Turns a TIFF into a PDF of all its pages, each at the size it was sent on
// `sheet` (see TiffToPdf).
DocumentPreparation::Work tiffConversionWork(std::filesystem::path folder, Sheet sheet,
                                             TiffLimits limits);

// Lays a plain text out as a PDF of at most `pageCap` pages (0: no limit),
// titled `title`. The print filters would make any number of pages of it
// (60 MiB of text are some 18,000), while the layout stops where the pages
// are full and says in a note how much it left out. `typesetter` must
// outlive the work.
DocumentPreparation::Work textLayoutWork(TextTypesetter& typesetter, std::filesystem::path folder,
                                         int pageCap, std::string title);

}  // namespace trevasse::platform
