#include "platform/cups/PdfCheck.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/FileCalls.h"

namespace trevasse::platform {
namespace {

// Poppler writes every complaint about a damaged file to standard error;
// the station's log has one line per job instead, with the outcome.
void dropPopplerMessage(const std::string&, void*) {}

using Document = std::unique_ptr<poppler::document>;

// The PDF opened, its page count in `check`; nothing, with the reason in
// `check`, when it does not open or needs a password.
Document openedPdf(std::string_view bytes, PdfCheck& check) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    check.outcome = base::Outcome::permanent("the PDF is too large to be checked");
    return nullptr;
  }
  // Set once: PDFs are checked on worker threads as well, and the setting
  // is shared by all.
  static const bool quiet = [] {
    poppler::set_debug_error_function(dropPopplerMessage, nullptr);
    return true;
  }();
  (void)quiet;
  Document document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) {
    check.outcome = base::Outcome::permanent("the PDF cannot be opened (damaged, or no PDF)");
    return nullptr;
  }
  if (document->is_locked()) {
    check.outcome = base::Outcome::permanent("the PDF needs a password to be opened");
    return nullptr;
  }
  check.pages = document->pages();
  return document;
}

// A length in points as whole millimetres, for a person to read.
std::string millimetres(double points) { return std::to_string(std::lround(points * 25.4 / 72.0)); }

// The two sides of a size, the shorter first: a page is measured against
// the paper whichever way round it lies, since the print system turns it.
std::pair<double, double> sidesOf(double width, double height) {
  width = std::abs(width);
  height = std::abs(height);
  return {std::min(width, height), std::max(width, height)};
}

// The refusal of the first page of `document` that is more than
// kMaxPageToPaper times `paper` in either side; nothing when there is none.
std::optional<base::Outcome> oversizedPage(const poppler::document& document,
                                           const PaperSize& paper) {
  const auto [paperShorter, paperLonger] = sidesOf(paper.width, paper.height);
  for (int index = 0; index < document.pages(); ++index) {
    const std::unique_ptr<poppler::page> page(document.create_page(index));
    if (!page) continue;
    // The media box is the paper the page is drawn for; its crop box can
    // only make it smaller.
    const poppler::rectf box = page->page_rect(poppler::media_box);
    const auto [shorter, longer] = sidesOf(box.width(), box.height());
    if (shorter <= kMaxPageToPaper * paperShorter && longer <= kMaxPageToPaper * paperLonger)
      continue;
    return base::Outcome::permanent(
        "page " + std::to_string(index + 1) + " is " + millimetres(box.width()) + " by " +
        millimetres(box.height()) + " mm, more than " + std::to_string(kMaxPageToPaper) +
        " times the largest paper of the print queue (" + millimetres(paperShorter) + " by " +
        millimetres(paperLonger) + " mm)");
  }
  return std::nullopt;
}

}  // namespace

PdfCheck checkPdf(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT_MAX)) {
    return {base::Outcome::permanent("the PDF is too large to be checked")};
  }
  std::string bytes;
  if (const std::error_code error = base::readUpTo(fd, 0, static_cast<std::size_t>(size), bytes)) {
    return {base::Outcome::transient("cannot be read: " + error.message())};
  }
  return checkPdf(bytes);
}

PdfCheck checkPdf(std::string_view bytes) {
  PdfCheck check;
  (void)openedPdf(bytes, check);
  return check;
}

PdfCheck checkPdf(std::string_view bytes, int pageCap,
                  const std::optional<PaperSize>& largestPaper) {
  PdfCheck check;
  const Document document = openedPdf(bytes, check);
  if (!document) return check;
  // The count first: a PDF of too many pages is refused without a look at
  // each of them.
  if (pageCap > 0 && check.pages > pageCap) {
    check.outcome = base::Outcome::permanent("has " + std::to_string(check.pages) +
                                             " pages, more than the " + std::to_string(pageCap) +
                                             " a document may have (DocumentPages in [Printout])");
    return check;
  }
  if (largestPaper) {
    if (std::optional<base::Outcome> refusal = oversizedPage(*document, *largestPaper)) {
      check.outcome = std::move(*refusal);
    }
  }
  return check;
}

}  // namespace trevasse::platform
