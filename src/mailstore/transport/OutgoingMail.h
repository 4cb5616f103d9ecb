#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevasse::mailstore::transport {

// A display name with its Internet address ("Fax station", "fax@example.com").
struct Mailbox {
  std::string name;
  std::string address;
};

// The header a recipient is listed in; the values are the object model's
// recipient types. Bcc recipients are in the envelope only.
enum class RecipientKind { To = 1, Cc = 2, Bcc = 3 };

struct OutgoingRecipient {
  std::string name;
  RecipientKind kind = RecipientKind::To;
  std::string address;
};

// One attached file. Its bytes come from `bytes`, or, when `file` is set, are
// streamed from that file when the mail is built. An empty `mimeType` is named
// from the content (sniffContentType). Control characters in `fileName` go
// out as U+FFFD: a file name has no use for them, and a line break there
// could otherwise end the part header.
struct OutgoingAttachment {
  std::string fileName;
  std::string bytes;
  std::optional<std::filesystem::path> file;
  std::string mimeType;
};

// Everything a copy carries, as plain data. Text is UTF-8; nothing in it is
// trusted, so every header is written through the encoders.
struct OutgoingMail {
  Mailbox from;
  std::vector<OutgoingRecipient> recipients;  // in the order they are listed
  std::string subject;
  std::string text;
  std::string messageClass;  // goes out as X-Message-Class; empty: no header
  std::vector<OutgoingAttachment> attachments;
  // Without angle brackets; made once per copy (makeMessageId) and kept by the
  // caller, so that a copy sent again after a failure is the same message.
  std::string messageId;
  // The X-Loop mark; empty means the From address, which is what a station
  // looks for to recognise its own copies.
  std::string loopMark;
  // The X-Loop marks of the message this one copies, written before its own
  // mark: a copy that comes back to any station it passed through is known
  // there, so two stations that forward to each other stop after one round.
  std::vector<std::string> carriedLoopMarks;
  // The Date header; empty means the time of building.
  std::optional<std::chrono::system_clock::time_point> date;
};

// The RFC 5322 bytes of the mail, with LF line ends and 7-bit transfer
// encodings only. Throws model::MessagingError (permanent) when a recipient's
// name or address holds CR or LF or an address begins with "-", when there is
// no Message-ID or no recipient, and (transient) when an attachment file
// cannot be read.
std::string buildMessage(const OutgoingMail& mail);

// A fresh Message-ID (without angle brackets) in the domain of fromAddress,
// or of "localhost" when the address has no domain.
std::string makeMessageId(std::string_view fromAddress);

// The envelope recipients of the mail: every recipient's address, To, Cc and
// Bcc alike, in order, each address once.
std::vector<std::string> envelopeRecipients(const OutgoingMail& mail);

// The envelope of already built bytes, read back from their headers: the From
// address and the addresses of To, Cc and Bcc (groups included), each once.
// A copy waiting in a folder can thus be sent again after a restart.
struct Envelope {
  std::string from;
  std::vector<std::string> recipients;
};
Envelope envelopeOf(std::string_view message);

}  // namespace trevasse::mailstore::transport
