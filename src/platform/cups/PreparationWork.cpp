/*
 * Builds the work done on a PDF, a TIFF or a plain text before printing, as closures that keep
 * their settings and act once called with a document. The PDF check looks at the bytes it is given
 * and makes no file. The other two read the descriptor instead and first need a scratch file,
 * without which they return early. Each reports through a PreparedDocument, whose outcome has to
 * be looked at before its pages or PDF mean anything.
 */
#include "platform/cups/PreparationWork.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/cups/PdfCheck.h"

namespace trevasse::platform {
namespace {

// A file of our own for a PDF the station makes, in `folder`, that no one
// else can open: created 0600 and unlinked at once, so it goes away with its
// descriptor, also when the program dies. When there is none, `failed` says
// why.
base::UniqueFd scratchPdfIn(const std::filesystem::path& folder, PreparedDocument& failed) {
  std::string pattern = (folder / "trevasse-print-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in `pattern`, which the unlink below then needs.
  base::UniqueFd pdf(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!pdf) {
    failed.outcome = base::Outcome::transient("no temporary file in " + folder.string() + ": " +
                                              std::strerror(errno));
    return pdf;
  }
  ::unlink(pattern.c_str());
  return pdf;
}

}  // namespace

DocumentPreparation::Work pdfCheckWork(int pageCap, std::optional<PaperSize> largestPaper) {
  return [pageCap, largestPaper](int, std::string_view bytes, const ConversionControl&) {
    const PdfCheck check = checkPdf(bytes, pageCap, largestPaper);
    if (check.outcome.failed()) return PreparedDocument{.outcome = check.outcome};
    return PreparedDocument{.pages = check.pages};
  };
}

DocumentPreparation::Work tiffConversionWork(std::filesystem::path folder, Sheet sheet,
                                             TiffLimits limits) {
  return [folder = std::move(folder), sheet, limits](int tiffFd, std::string_view,
                                                     const ConversionControl& control) {
    PreparedDocument prepared;
    prepared.pdf = scratchPdfIn(folder, prepared);
    if (!prepared.pdf) return prepared;
    // convert() works on duplicates of both descriptors, so `prepared.pdf` stays open here.
    // Duplicates share one file offset, though, and it is left where writing ended: a reader has
    // to start again from 0.
    TiffConversion conversion =
        TiffToPdf::convert(tiffFd, prepared.pdf.get(), sheet, limits, control);
    prepared.outcome = std::move(conversion.outcome);
    // Sheets of the PDF, not pages of the TIFF: three pages followed by a broken chain give 4, the
    // last being the notice.
    prepared.pages = static_cast<int>(conversion.pages);
    prepared.notes = std::move(conversion.notes);
    return prepared;
  };
}

DocumentPreparation::Work textLayoutWork(TextTypesetter& typesetter, std::filesystem::path folder,
                                         int pageCap, std::string title) {
  return [&typesetter, folder = std::move(folder), pageCap, title = std::move(title)](
             int textFd, std::string_view, const ConversionControl& control) {
    PreparedDocument prepared;
    prepared.pdf = scratchPdfIn(folder, prepared);
    if (!prepared.pdf) return prepared;
    const TextTypesetter::Typeset typeset =
        typesetter.typeset(textFd, prepared.pdf.get(), pageCap, title, control.stopped);
    prepared.outcome = typeset.outcome;
    if (typeset.outcome.failed()) return prepared;
    if (typeset.linesLeftOut > 0) {
      prepared.notes.push_back(
          "laid out within " + std::to_string(pageCap) + (pageCap == 1 ? " page" : " pages") +
          " (DocumentPages in [Printout]); " + linesLeftOutCount(typeset.linesLeftOut));
    }
    // Counted here, beside the window, for the daily page count.
    struct stat info {};
    // A failed count does not fail the document: only `pages` is taken from the check, and the
    // typesetter's outcome stands.
    if (::fstat(prepared.pdf.get(), &info) == 0) {
      prepared.pages = checkPdf(prepared.pdf.get(), static_cast<std::uint64_t>(info.st_size)).pages;
    }
    return prepared;
  };
}

}  // namespace trevasse::platform
