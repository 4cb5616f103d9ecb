#pragma once

// Mail as it reaches the station from outside, for tests that run the real
// station on a real Maildir: the message's Internet form, written here byte
// by byte (so no code of the station takes part in making it), and a Maildir
// that a delivery agent fills and whose read flags a test can look at.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace trevasse::testing {

struct IncomingPart {
  std::string fileName;
  std::string mimeType;  // "application/pdf"
  std::string bytes;
};

struct IncomingMail {
  std::string from = "Ann Example <ann@example.com>";
  std::string to = "Front office <office@example.com>";
  std::string subject = "A message";
  std::string date = "Mon, 04 Mar 2024 09:30:00 +0000";
  std::string text = "Hello.\n";
  // Whole header lines without their line end ("X-Message-Class: IPM.Note").
  std::vector<std::string> headers;
  std::vector<IncomingPart> parts;
};

// Base64 in lines of 76 characters, each ended by CR LF.
inline std::string base64Crlf(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  std::string line;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (left > 1)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[at + 2]);
    for (int digit = 0; digit < 4; ++digit) {
      const bool padding = (digit == 2 && left < 2) || (digit == 3 && left < 3);
      line += padding ? '=' : kDigits[(group >> (18 - 6 * digit)) & 0x3FU];
    }
    if (line.size() == 76) {
      encoded += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) encoded += line + "\r\n";
  return encoded;
}

// The mail in its Internet form with CR LF line ends: a text/plain message
// when it has no parts, otherwise multipart/mixed with the text first and
// each part in base64.
inline std::string internetForm(const IncomingMail& mail) {
  const auto crlfText = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  std::string out = "From: " + mail.from + "\r\nTo: " + mail.to + "\r\nSubject: " + mail.subject +
                    "\r\nDate: " + mail.date + "\r\nMessage-ID: <" +
                    std::to_string(std::hash<std::string>{}(mail.subject)) +
                    "@incoming.example>\r\n";
  for (const std::string& header : mail.headers) out += header + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  const std::string textPart =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      crlfText(mail.text);
  if (mail.parts.empty()) return out + textPart;
  const std::string boundary = "incoming-boundary-0c55e1";
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n" + textPart + "\r\n";
  for (const IncomingPart& part : mail.parts) {
    out += "--" + boundary + "\r\nContent-Type: " + part.mimeType +
           "\r\nContent-Disposition: attachment; filename=\"" + part.fileName +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Crlf(part.bytes);
  }
  return out + "--" + boundary + "--\r\n";
}

// A fax as a fax-to-mail gateway delivers it: addressed to an RFC 3192 fax
// address, which the scan rule "EMAIL" with "FAX" recognises, with the
// gateway's covering text and the fax's documents as its parts.
inline IncomingMail faxFromGateway(const std::string& subject, std::vector<IncomingPart> parts) {
  IncomingMail fax;
  fax.from = "Fax gateway <gateway@fax.example.com>";
  fax.to = "FAX=+4930123456@fax.example.com";
  fax.subject = subject;
  fax.text = "A fax of 3 pages came in from +49 30 555 0101.\n";
  fax.parts = std::move(parts);
  return fax;
}

// A Maildir that mail is delivered into as a delivery agent does it: written
// under tmp/, then renamed into new/.
class TestMaildir {
 public:
  // Mail delivered without a time of its own is delivered at `deliveredAt`.
  explicit TestMaildir(std::filesystem::path root, long deliveredAt = 1709544600)
      : root_(std::move(root)), deliveredAt_(deliveredAt) {
    for (const char* sub : {"tmp", "new", "cur"}) std::filesystem::create_directories(root_ / sub);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Gives the unique name. Its first part is the delivery time.
  std::string deliver(const std::string& message) { return deliver(message, deliveredAt_); }
  std::string deliver(const std::string& message, long deliveredAt) {
    const std::string unique =
        std::to_string(deliveredAt) + ".M" + std::to_string(++delivered_) + "P7.incoming";
    writeFile(root_ / "tmp" / unique, message);
    std::filesystem::rename(root_ / "tmp" / unique, root_ / "new" / unique);
    return unique;
  }

  // Every message in the folder, read or not, by its file name.
  [[nodiscard]] std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    for (const char* sub : {"new", "cur"}) {
      for (const auto& entry : std::filesystem::directory_iterator(root_ / sub))
        found.push_back(entry.path());
    }
    return found;
  }

  // Whether the message delivered as `unique` carries the Seen flag now.
  [[nodiscard]] bool seen(const std::string& unique) const {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "cur")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(unique + ":2,", 0) == 0 &&
          name.find('S', unique.size() + 3) != std::string::npos)
        return true;
    }
    return false;
  }

  // How many messages carry the Seen flag.
  [[nodiscard]] int seenCount() const { return static_cast<int>(files().size()) - unreadCount(); }

  // How many messages lack the Seen flag.
  [[nodiscard]] int unreadCount() const {
    int count = 0;
    for (const auto& file : files()) {
      const std::string name = file.filename().string();
      const std::size_t info = name.find(":2,");
      if (info == std::string::npos || name.find('S', info + 3) == std::string::npos) ++count;
    }
    return count;
  }

 private:
  std::filesystem::path root_;
  long deliveredAt_;
  int delivered_ = 0;
};

}  // namespace trevasse::testing
