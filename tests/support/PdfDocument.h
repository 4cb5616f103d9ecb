#pragma once

// A small PDF written byte by byte, for tests and benchmarks that hand the
// station a document whose printout they can tell apart by its words.

#include <string>
#include <vector>

#include "support/PdfObjects.h"

namespace trevasse::testing {

// A PDF with one page per text, each page showing its text in Helvetica, so
// that what comes out of the print queue can be told apart by its words.
inline std::string pdfDocument(const std::vector<std::string>& pageTexts) {
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pageTexts.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(pageTexts.size()) + " >>");
  for (std::size_t i = 0; i < pageTexts.size(); ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
        std::to_string(4 + 2 * i) +
        " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
        ">> >> >> >>");
    const std::string stream = "BT /F1 28 Tf 72 720 Td (" + pageTexts[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  return pdfOfObjects(objects);
}

}  // namespace trevasse::testing
