#pragma once

// Parsing of one Internet message into plain values. The parser itself lives
// in the .cpp file only, so that code including this header never sees GLib
// (whose `signals` clashes with Qt).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Model.h"

namespace trevasse::mailstore {

struct ParsedAddress {
  // The display name, or the address when there is none; for a sender whose
  // From holds no mailbox, the header as written.
  std::string name;
  std::string address;  // the address as written, without its type
  std::string type;     // "SMTP" or "FAX"; empty when there is no address
};

struct ParsedRecipient {
  ParsedAddress who;
  int type = model::kPrimaryRecipient;  // 1 To, 2 Cc, 3 Bcc
};

// How a part's content is written in its message (its
// Content-Transfer-Encoding), as far as reading it back is concerned.
enum class TransferEncoding { kNone, kBase64, kQuotedPrintable, kUuencode };

// An attachment's content as the message carries it: `carried` views memory
// that `owner` keeps alive (the message's own bytes, shared by all of its
// attachments, or bytes of the attachment's own) and is still in its
// transfer encoding. It is decoded only when it is read, a piece at a time,
// so a large attachment goes to its file without ever being held decoded.
struct AttachmentContent {
  std::shared_ptr<const void> owner;
  std::string_view carried;
  TransferEncoding encoding = TransferEncoding::kNone;
  // Whether `carried` views the message's bytes (ParsedMessage::keptBytes)
  // rather than bytes of its own.
  bool viewsMessage = false;

  // Hands the decoded content to `sink` in pieces, in order, until it has
  // all been handed over or `sink` answers false.
  void decode(const std::function<bool(std::string_view)>& sink) const;
  // The first `limit` bytes of the decoded content, or all of it when it
  // is shorter.
  [[nodiscard]] std::string decodedPrefix(std::size_t limit) const;
  // How many bytes the decoded content has; decodes all of it to tell.
  [[nodiscard]] std::uint64_t decodedSize() const;
};

struct ParsedAttachment {
  std::string name;  // decoded file name; empty when the sender gave none
  AttachmentContent content;
};

struct ParsedMessage {
  std::string messageClass = "IPM.Note";
  std::string subject;
  std::string text;
  ParsedAddress sender;
  // Nothing when the message has no date, or one in a year that the page
  // and the window cannot show (platform::timeTextShows), which would show
  // another time in its place.
  std::optional<model::TimePoint> timeSent;
  // The Date header as written (decoded, trimmed, control characters
  // escaped) when it holds a date that cannot be shown; empty otherwise.
  std::string timeSentAsWritten;
  std::vector<ParsedRecipient> recipients;  // To, then Cc, then Bcc, each in header order
  std::vector<ParsedAttachment> attachments;
  std::vector<std::string> loopMarks;  // the values of every X-Loop header
  // What the message is, wherever it is kept: the SHA-256 of its bytes as
  // delivered, in hex. The same message numbered anew by its server (a new
  // UIDVALIDITY) has the same digest.
  std::string digest;
  // Why the message was not parsed: it exceeds one of the limits below, or
  // it is no mail at all; empty for every message that was parsed.
  std::string refusal;

  // How many bytes of the message its attachments keep alive to be decoded
  // from; none once the message has no attachment that needs them.
  std::size_t keptBytes = 0;

  // Roughly how much memory the values take, for the content cache: the
  // message's kept bytes once, and what each value holds of its own.
  [[nodiscard]] std::size_t weight() const;
};

// Limits checked before the parser sees a message: a hostile message with a
// huge header or deep nesting is not parsed at all.
//
// A message is read into memory whole, and its attachments are decoded from
// it when they are saved, so one of unbounded size could end the program,
// which would then restart into the same message. The cap is far above the
// largest attachment the print system takes (64 MiB), with room for its
// transfer encoding and the rest of the message.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{256} * 1024 * 1024;
// Why a message over kMaxMessageBytes is refused.
std::string oversizeRefusal();
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// Containers (multipart bodies and enclosed messages) bound the nesting depth
// from above, and counting them needs no parser.
inline constexpr std::size_t kMaxContainers = 100;
// The parser reads a group of addresses ("Team: a@x, b@y;") inside another
// by calling itself once more for each level, so a header of groups nested
// tens of thousands deep overflows the stack. No mailer nests groups at all;
// the cap leaves room for whatever a broken one might still write.
inline constexpr std::size_t kMaxAddressGroupDepth = 64;

// Parses a whole message as delivered. Never throws for what the message
// holds: a message that exceeds the limits above, or a file that has neither
// a header nor any text (an empty file, binary data), gives empty fields and
// the reason in `refusal`; text without a header is a message with that text
// and no other fields (class "IPM.Note").
//
// Headers are read as the common mailers write them (HeaderText.h): adjacent
// encoded-words joined, raw UTF-8 with a bad byte kept as UTF-8; the Date as
// the mail RFCs write it (MailDate.h); an HTML body as its text
// (html/HtmlText.h), a text/plain alternative preferred.
//
// The attachments keep the message's bytes alive and are decoded from them
// when read. This form shares `raw` with them; the one below copies the
// bytes for them when the message has an attachment.
ParsedMessage parseMessage(std::shared_ptr<const std::string> raw);
ParsedMessage parseMessage(std::string_view raw);

}  // namespace trevasse::mailstore
