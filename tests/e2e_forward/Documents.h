#pragma once

// The documents a fax gateway or a sender attaches: a PDF drawn with Qt, and
// fax pages as a G4 TIFF, each made here so that the bytes the copy carries
// can be compared with what went in.

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::e2e_forward {

// A one-page A4 PDF that shows `text`, and `picture` small below it when
// one is given.
inline std::string pdfShowing(const std::string& text, const QImage* picture = nullptr) {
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
    if (picture != nullptr) painter.drawImage(QRect(72, 600, 60, 60), *picture);
  }
  return buffer.data().toStdString();
}

// pdfShowing made large by a small picture of noise, which no compression
// shrinks: over a megabyte, which takes the station a few milliseconds to
// write.
inline std::string largePdfShowing(const std::string& text) {
  QImage noise(1200, 1200, QImage::Format_RGB32);
  std::uint32_t state = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) {
      state = state * 1664525U + 1013904223U;
      line[x] = 0xFF000000U | (state >> 8U);
    }
  }
  return pdfShowing(text, &noise);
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
