#pragma once

// What the end-to-end tests need around the real station: documents a fax
// gateway would send (PDFs, G4 TIFF pages at fax resolution), the mails of
// these tests on top of the shared incoming-mail builders. Maildirs, the
// station's settings files, reading PDFs back and waiting come from support/.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/PdfObjects.h"
#include "support/PdfText.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/cups/TiffMaker.h"
#include "support/mail/IncomingMail.h"

namespace trevasse::e2e {

using trevasse::testing::IncomingMail;
using trevasse::testing::internetForm;
using trevasse::testing::layoutText;
using trevasse::testing::pdfPageCount;
using trevasse::testing::printedLines;
using trevasse::testing::profilesIni;
using trevasse::testing::readFile;
using trevasse::testing::TestMaildir;
using trevasse::testing::trevasseIni;
using trevasse::testing::waitFor;
using trevasse::testing::writeFile;

// How long a wait on the real station may take before the test gives up: a
// whole program run under a sanitizer is slow. It only guards against a hung
// test, never what a test checks.
inline constexpr std::chrono::seconds kLongWait{90};

// ---------------------------------------------------------------- documents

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
  return testing::pdfOfObjects(objects);
}

// Fax pages as a gateway delivers them: 1728 dots a line at 204 dpi, 98 lines
// an inch, bilevel, CCITT Group 4. Each page carries a letter drawn with Qt;
// the drawing is squeezed in height as the fax's pixels are twice as tall as
// they are wide, so the page looks right once printed at its own resolution.
inline std::string faxTiff(const std::filesystem::path& scratch, int pageCount,
                           const std::string& sender) {
  constexpr int kWidth = 1728;
  constexpr int kHeight = 1100;
  std::vector<testing::TiffPage> pages;
  for (int page = 1; page <= pageCount; ++page) {
    QImage image(kWidth, kHeight, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      painter.scale(1.0, 98.0 / 204.0);  // draw in square 204 dpi units
      painter.setPen(QPen(Qt::black, 6));
      painter.drawRect(100, 100, kWidth - 200, 260);
      QFont heading(QStringLiteral("Liberation Sans"));
      heading.setPixelSize(130);
      heading.setBold(true);
      painter.setFont(heading);
      painter.drawText(QRect(100, 100, kWidth - 200, 260), Qt::AlignCenter,
                       QStringLiteral("TELEFAX"));
      QFont text(QStringLiteral("Liberation Serif"));
      text.setPixelSize(52);
      painter.setFont(text);
      const QStringList lines = {
          QStringLiteral("From:  ") + QString::fromStdString(sender),
          QStringLiteral("To:      Print station, front office"),
          QStringLiteral("Page %1 of %2").arg(page).arg(pageCount),
          QString(),
          QStringLiteral("Dear Sir or Madam,"),
          QString(),
          QStringLiteral("please find our order for the coming quarter below."),
          QStringLiteral("Delivery to the usual address; invoice as agreed."),
          QString(),
      };
      // The order, in two columns: what, and how many.
      const std::pair<const char*, const char*> order[] = {{"Item", "Quantity"},
                                                           {"Paper, A4, 80 g", "40"},
                                                           {"Toner, black", "6"},
                                                           {"Envelopes, C5", "500"}};
      int y = 520;
      for (const QString& line : lines) {
        painter.drawText(160, y, line);
        y += 80;
      }
      for (const auto& [item, quantity] : order) {
        painter.drawText(220, y, QString::fromLatin1(item));
        const QString amount = QString::fromLatin1(quantity);
        painter.drawText(1200 - painter.fontMetrics().horizontalAdvance(amount), y, amount);
        y += 80;
      }
      y += 80;
      painter.drawText(160, y, QStringLiteral("Kind regards,"));
      painter.drawText(160, y + 80, QStringLiteral("Ann Example"));
      painter.drawLine(160, y + 200, kWidth - 160, y + 200);
    }
    testing::TiffPage tiffPage;
    tiffPage.width = kWidth;
    tiffPage.height = kHeight;
    tiffPage.pixels.assign(tiffPage.rowBytes() * kHeight, 0);
    for (int y = 0; y < kHeight; ++y) {
      const uchar* row = image.constScanLine(y);
      for (int x = 0; x < kWidth; ++x) {
        // White is 0 in a fax page; a dot is black below the grey midpoint.
        if (row[x] < 128)
          tiffPage.pixels[y * tiffPage.rowBytes() + x / 8] |=
              static_cast<std::uint8_t>(0x80U >> (x % 8));
      }
    }
    pages.push_back(std::move(tiffPage));
  }
  const std::filesystem::path file = scratch / "fax-pages.tif";
  std::filesystem::create_directories(scratch);
  testing::writeTiff(file, std::move(pages));
  std::string bytes = readFile(file);
  std::filesystem::remove(file);
  return bytes;
}

// ---------------------------------------------------------------- mails

// When the mails of these tests were sent, and when the rig's Maildir
// received them, an hour later, unless a test delivers at a time of its own.
inline constexpr const char* kSentAt = "Tue, 14 Nov 2023 22:13:20 +0000";
inline constexpr long kDeliveredAt = 1700003600;

// An ordinary mail, no fax, as most tests print it.
inline testing::IncomingMail quarterlyFigures() {
  testing::IncomingMail mail;
  mail.subject = "Quarterly figures";
  mail.date = kSentAt;
  mail.text = "Dear all,\nplease find the figures attached.\n\nRegards, Ann";
  return mail;
}

// A fax from the gateway (testing::faxFromGateway), sent when the other mails were.
inline testing::IncomingMail faxMail(const std::string& subject,
                                     std::vector<testing::IncomingPart> parts) {
  testing::IncomingMail fax = testing::faxFromGateway(subject, std::move(parts));
  fax.date = kSentAt;
  return fax;
}

}  // namespace trevasse::e2e
