#pragma once

// The documents a fax gateway or a sender attaches: a PDF drawn with Qt, and
// fax pages as a G4 TIFF, each made here so that the bytes the copy carries
// can be compared with what went in.

#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>
#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::e2e_forward {

// A one-page A4 PDF that shows `text`.
inline std::string pdfShowing(const std::string& text) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(24);
    painter.setFont(font);
    painter.drawText(72, 120, QString::fromStdString(text));
  }
  return buffer.data().toStdString();
}

// Fax pages at 204 x 98 dpi, CCITT Group 4, each page with its own pattern.
inline std::string faxPages(int count) {
  const testing::TempDir scratch;
  const std::filesystem::path file = scratch / "pages.tif";
  std::vector<testing::TiffPage> pages(static_cast<std::size_t>(count));
  for (testing::TiffPage& page : pages) page.height = 400;
  testing::writeTiff(file, pages);
  return testing::readFile(file);
}

// Bytes of every value, in an order that `seed` chooses, so that two
// attachments of the same name and size still differ in every position.
inline std::string binaryBytes(unsigned seed, std::size_t size = 3000) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * (2 * seed + 1) + seed) & 0xFFU);
  return bytes;
}

}  // namespace trevasse::e2e_forward
