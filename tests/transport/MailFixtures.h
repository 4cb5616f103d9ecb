#pragma once

#include <filesystem>
#include <string>

#include "mailstore/transport/OutgoingMail.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// A small built message with LF line ends and a line holding a lone dot.
inline const std::string kPlainMessage =
    "From: fax@example.com\nTo: ann@example.com\nSubject: hello\n\nline one\n.\nline three\n";

// Every byte value once, behind a TIFF signature: an attachment that only a
// byte-exact transfer encoding carries unchanged.
inline std::string tiffWithEveryByte() {
  std::string bytes("II*\0", 4);
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string("\r\n.\r\n\n.\nFrom \r", 13);  // line ends, a lone dot, an mbox trap
  return bytes;
}

inline std::string smallPdf() { return "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n"; }

// A copy as forwarding makes it: a station sender, two primary recipients, a
// subject and text outside ASCII, and two attachments, one read from a file
// whose name is not ASCII.
inline mailstore::transport::OutgoingMail richCopy(const TempDir& dir) {
  using namespace mailstore::transport;
  const auto tiffPath = dir / "page.bin";
  writeFile(tiffPath, tiffWithEveryByte());
  OutgoingMail mail;
  mail.from = {"Faxstation Büro", "fax@example.com"};
  mail.recipients = {{"Ann Smith", RecipientKind::To, "ann@example.com"},
                     {"Bernd Müller", RecipientKind::To, "bernd@example.org"}};
  mail.subject = "Rechnung März – Übersicht";
  mail.text = "Grüße aus dem Büro.\nZweite Zeile\n" + std::string(1200, 'x') + "\n";
  mail.messageClass = "IPM.Note";
  mail.attachments = {{"invoice.pdf", smallPdf(), std::nullopt, ""},
                      {"Übersicht März.tif", "", tiffPath, ""}};
  mail.messageId = makeMessageId(mail.from.address);
  return mail;
}

}  // namespace trevasse::testing
