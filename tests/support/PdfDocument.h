#pragma once

// A small PDF written byte by byte, for tests and benchmarks that hand the
// station a document whose printout they can tell apart by its words.

#include <cstdio>
#include <string>
#include <vector>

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
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace trevasse::testing
