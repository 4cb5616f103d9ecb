#include "platform/cups/PdfCheck.h"

#include <poppler-document.h>
#include <poppler-global.h>

#include <climits>
#include <memory>
#include <string>

#include "base/FileCalls.h"

namespace trevasse::platform {
namespace {

// Poppler writes every complaint about a damaged file to standard error;
// the station's log has one line per job instead, with the outcome.
void dropPopplerMessage(const std::string&, void*) {}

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
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return {base::Outcome::permanent("the PDF is too large to be checked")};
  }
  // Set once: PDFs are checked on worker threads as well, and the setting
  // is shared by all.
  static const bool quiet = [] {
    poppler::set_debug_error_function(dropPopplerMessage, nullptr);
    return true;
  }();
  (void)quiet;
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return {base::Outcome::permanent("the PDF cannot be opened (damaged, or no PDF)")};
  if (document->is_locked()) {
    return {base::Outcome::permanent("the PDF needs a password to be opened")};
  }
  return {base::Outcome::done(), document->pages()};
}

}  // namespace trevasse::platform
