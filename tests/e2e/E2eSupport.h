#pragma once

// What the end-to-end tests need around the real station: documents a fax
// gateway would send (PDFs, G4 TIFF pages at fax resolution), whole mails in
// their Internet form, a Maildir to deliver them into, the poppler tools to
// read printed PDFs back, and waiting on a condition with a deadline.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::e2e {

using trevasse::testing::readFile;
using trevasse::testing::writeFile;

// ---------------------------------------------------------------- waiting

// Polls `done` until it holds; throws with `what` once `limit` has passed.
// The limit only guards against a hung test: it is never what a test checks.
inline void waitUntil(const std::function<bool()>& done, const std::string& what,
                      std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("gave up waiting: " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

struct MailPart {
  std::string name;
  std::string type;
  std::string bytes;
};

struct Mail {
  std::string from = "Ann Example <ann@example.com>";
  std::string to = "Front office <office@example.com>";
  std::string subject = "Quarterly figures";
  std::string date = "Tue, 14 Nov 2023 22:13:20 +0000";
  std::string body = "Dear all,\nplease find the figures attached.\n\nRegards, Ann";
  std::vector<MailPart> attachments;
  std::string extraHeaders;  // whole header lines, each ending in CRLF
};

inline std::string base64Lines(const std::string& bytes) {
  static const char* const alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t lineLength = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](std::size_t at) {
      return at < bytes.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]))
                               : 0U;
    };
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    lineLength += 4;
    if (lineLength >= 76) {
      out += "\r\n";
      lineLength = 0;
    }
  }
  if (lineLength > 0) out += "\r\n";
  return out;
}

inline std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The mail as it lies in a mailbox: headers, then a plain body, or a
// multipart/mixed body with the text first and one part per attachment.
inline std::string rawMail(const Mail& mail) {
  std::string raw = "From: " + mail.from + "\r\nTo: " + mail.to + "\r\nSubject: " + mail.subject +
                    "\r\nDate: " + mail.date + "\r\n" + mail.extraHeaders + "MIME-Version: 1.0\r\n";
  if (mail.attachments.empty()) {
    return raw + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + crlf(mail.body) + "\r\n";
  }
  const std::string boundary = "=-e2e-boundary-7f3a";
  raw += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  raw += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + crlf(mail.body) +
         "\r\n";
  for (const MailPart& part : mail.attachments) {
    raw += "--" + boundary + "\r\nContent-Type: " + part.type + "; name=\"" + part.name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + part.name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(part.bytes);
  }
  return raw + "--" + boundary + "--\r\n";
}

// A fax as a fax-to-mail gateway delivers it: addressed to an RFC 3192 fax
// address, which the scan rule "EMAIL" with "FAX" recognises.
inline Mail faxMail(const std::string& subject, std::vector<MailPart> attachments) {
  Mail mail;
  mail.from = "Fax gateway <fax-gateway@example.com>";
  mail.to = "FAX=+4930123456@fax.example.com";
  mail.subject = subject;
  mail.body = "A fax for you.";
  mail.attachments = std::move(attachments);
  return mail;
}

// ---------------------------------------------------------------- Maildir

// A Maildir as a delivery agent fills it. Unique names begin with the
// delivery time, which the station shows as the time received.
class Maildir {
 public:
  explicit Maildir(std::filesystem::path root) : root_(std::move(root)) {
    for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(root_ / sub);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Delivers through tmp/ into new/; returns the unique name.
  std::string deliver(const std::string& raw, long deliveredAt = 1700003600) {
    const std::string unique =
        std::to_string(deliveredAt) + ".M" + std::to_string(++counter_) + "P1.e2e";
    writeFile(root_ / "tmp" / unique, raw);
    std::filesystem::rename(root_ / "tmp" / unique, root_ / "new" / unique);
    return unique;
  }

  // Whether the message now carries the seen flag (cur/NAME:2,...S...).
  [[nodiscard]] bool seen(const std::string& unique) const {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "cur")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(unique + ":2,", 0) == 0 &&
          name.find('S', unique.size() + 3) != std::string::npos)
        return true;
    }
    return false;
  }

  [[nodiscard]] int seenCount() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "cur")) {
      const std::string name = entry.path().filename().string();
      const std::size_t info = name.find(":2,");
      if (info != std::string::npos && name.find('S', info + 3) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  std::filesystem::path root_;
  int counter_ = 0;
};

// ---------------------------------------------------------------- poppler

// Standard output of a tool; fails the test when it does not succeed.
inline std::string toolOutput(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString()
                  << " failed: " << process.readAllStandardError().toStdString();
    return {};
  }
  return process.readAllStandardOutput().toStdString();
}

inline int pdfPageCount(const std::filesystem::path& pdf) {
  const std::string info =
      toolOutput(QStringLiteral("pdfinfo"), {QString::fromStdString(pdf.string())});
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  }
  return -1;
}

// The text of a PDF laid out as it sits on the page.
inline std::string layoutText(const std::filesystem::path& pdf) {
  return toolOutput(QStringLiteral("pdftotext"),
                    {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                     QString::fromStdString(pdf.string()), QStringLiteral("-")});
}

// The lines of layout text that hold something, the page's left margin taken
// off and trailing blanks dropped.
inline std::vector<std::string> printedLines(const std::string& layout) {
  std::vector<std::string> lines;
  std::istringstream in(layout);
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of('\f'));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines.push_back(line);
  }
  std::size_t margin = std::string::npos;
  for (const std::string& line : lines) margin = std::min(margin, line.find_first_not_of(' '));
  for (std::string& line : lines) line.erase(0, margin);
  return lines;
}

// ---------------------------------------------------------------- settings

// Trevasse.ini for a test station. The interval is the longest the timer
// allows unless told otherwise: the in-process tests drive the ticks themselves.
inline std::string stationSettings(bool allMail, int interval = 65535,
                                   const std::string& method = "EMAIL",
                                   const std::string& param = "FAX") {
  return "[Scan]\nMethod=" + method + "\nParam=" + param +
         "\n[Settings]\nPrint=True\nAllMail=" + (allMail ? "True" : "False") +
         "\nForward=False\nInterval=" + std::to_string(interval) + "\n";
}

// profiles.ini with one default profile on `store`; whatever is delivered
// locally goes to `delivered`.
inline std::string stationProfiles(const std::string& store, const std::filesystem::path& delivered,
                                   const std::string& extra = "") {
  return "[Profiles]\nDefault=Station\n\n[Station]\nStore=" + store +
         "\nTransport=maildir:" + delivered.string() +
         "\nFrom=Fax station <station@example.com>\n" + extra;
}

}  // namespace trevasse::e2e
