/*
 * Turns an outgoing mail into the text of a MIME message with GMime, and works out who it is from
 * and for. Building checks the mail first, then sets the headers, then attaches either a single
 * text part or a multipart of text and attachments, and finally writes the whole into memory. Bcc
 * recipients are left out of the headers, so the envelope must be taken from the mail itself to
 * reach them; reading it back from finished text finds just the addresses in the headers. Both
 * directions share the one-time GMime initialisation and the owning reference wrapper.
 */
#include "mailstore/transport/OutgoingMail.h"

#include <fcntl.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "mailstore/transport/ContentType.h"
#include "mailstore/transport/TransportText.h"
#include "model/MessagingError.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::transport {
namespace {

// GMime must be initialised before its other calls, so each function outside the anonymous
// namespace that uses it calls this first; call_once makes concurrent first calls wait for the one
// that runs it.
void initialiseGMimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
class Ref {
 public:
  // Takes over the caller's reference without adding one, so it suits the newly created objects
  // that GMime hands out, not borrowed pointers.
  explicit Ref(T* object = nullptr) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // The swap leaves the old object in other, whose destructor then releases it.
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The true flag sets these refusals, and an unparsable message in envelopeOf, apart from failures
// to open an attachment or write the message, which leave it at its default.
[[noreturn]] void refuse(std::string_view which, std::string_view why) {
  throw model::MessagingError(sendError(which, why), true);
}

// Runs before anything is built. Line breaks are refused in addresses and recipient names because
// one could end a header line and begin another.
void checkMail(const OutgoingMail& mail) {
  if (mail.recipients.empty()) refuse(mail.messageId, "no recipients");
  if (hasLineBreak(mail.from.address))
    refuse(mail.from.address, "sender address holds a line break");
  for (const auto& recipient : mail.recipients) {
    if (hasLineBreak(recipient.name)) refuse(recipient.name, "recipient name holds a line break");
    if (hasLineBreak(recipient.address))
      refuse(recipient.address, "recipient address holds a line break");
    if (recipient.address.empty()) refuse(recipient.name, "recipient has no address");
    // front() needs a non-empty address, which the check just before ensures. A leading hyphen
    // could be read as an option if the address were passed on a command line.
    if (recipient.address.front() == '-') refuse(recipient.address, "address begins with \"-\"");
  }
  if (mail.messageId.empty()) refuse(mail.subject, "no Message-ID");
  // The id must come bare, so "<a@b>" is refused for its angle brackets. The unsigned cast keeps
  // bytes from 0x80 up from comparing as negative and being refused with the control characters.
  const bool badId = std::any_of(mail.messageId.begin(), mail.messageId.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == 0x7f;
  });
  if (badId) refuse(mail.messageId, "not a valid Message-ID");
}

GMimeAddressType addressType(RecipientKind kind) {
  switch (kind) {
    case RecipientKind::Cc:
      return GMIME_ADDRESS_TYPE_CC;
    case RecipientKind::Bcc:
      return GMIME_ADDRESS_TYPE_BCC;
    case RecipientKind::To:
      break;
  }
  return GMIME_ADDRESS_TYPE_TO;
}

void addMailbox(GMimeMessage* message, GMimeAddressType type, const std::string& name,
                const std::string& address) {
  // The list belongs to the message and must not be released here. Adding the mailbox gives the
  // list its own reference, so the local one can go at the end of the function.
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  Ref<InternetAddress> mailbox(internet_address_mailbox_new(name.c_str(), address.c_str()));
  // Names that need encoding go out as UTF-8 rather than whatever narrower
  // character set happens to fit.
  internet_address_set_charset(mailbox.get(), "utf-8");
  internet_address_list_add(list, mailbox.get());
}

Ref<GMimeStream> memoryStream(std::string_view bytes) {
  return Ref<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

// Gives part its content; the part keeps its own reference to the stream.
void setContent(GMimePart* part, GMimeStream* stream) {
  Ref<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
}

Ref<GMimePart> textPart(const std::string& text) {
  Ref<GMimePart> part(g_mime_part_new_with_type("text", "plain"));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  Ref<GMimeStream> stream = memoryStream(text);
  // The content must be in place before the encoding is chosen, because GMime scans it to choose.
  // The 7-bit constraint means that text with bytes above 0x7f gets an encoding that turns them
  // into ASCII.
  setContent(part.get(), stream.get());
  g_mime_part_set_content_encoding(part.get(), g_mime_part_get_best_content_encoding(
                                                   part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

// A "type/subtype" from the caller, or the one the content is sniffed as.
std::pair<std::string, std::string> splitMimeType(const std::string& mimeType) {
  const auto slash = mimeType.find('/');
  // Accepts one bare token, so parameters are not: "text/plain; charset=utf-8" has a semicolon and
  // a space after the slash and becomes application/octet-stream. A second slash has the same
  // effect.
  const auto valid = [](std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    });
  };
  if (slash != std::string::npos) {
    const std::string type = mimeType.substr(0, slash);
    const std::string subtype = mimeType.substr(slash + 1);
    if (valid(type) && valid(subtype)) return {type, subtype};
  }
  return {"application", "octet-stream"};
}

// GMime writes a parameter that is all ASCII as a quoted string, control
// characters included, so a line break in a file name would end the part
// header and start a forged one. Such characters have no place in a file
// name: each becomes U+FFFD, which also makes the name go out RFC 2231
// encoded.
std::string safeFileName(std::string_view name) {
  std::string safe;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // "a\r\nb.pdf" becomes "a", two replacement characters and "b.pdf". Bytes from 0x80 up pass
    // through, so UTF-8 names stay whole.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      safe += "\xef\xbf\xbd";
    } else {
      safe += c;
    }
  }
  return safe;
}

Ref<GMimePart> attachmentPart(const OutgoingAttachment& attachment) {
  Ref<GMimeStream> stream;
  std::string mimeType = attachment.mimeType;
  // A file takes precedence over bytes held in memory. It is only opened here; the stream is read
  // when the message is written, so the part's reference has to keep it open until then.
  if (attachment.file) {
    GError* error = nullptr;
    stream = Ref<GMimeStream>(
        g_mime_stream_fs_open(attachment.file->c_str(), O_RDONLY | O_CLOEXEC, 0, &error));
    if (!stream) {
      // The text is copied before the GError that owns it is freed.
      const std::string why = error != nullptr ? error->message : "cannot be opened";
      if (error != nullptr) g_error_free(error);
      throw model::MessagingError(sendError(attachment.file->string(), why));
    }
    if (mimeType.empty()) mimeType = sniffFileContentType(*attachment.file);
  } else {
    stream = memoryStream(attachment.bytes);
    if (mimeType.empty()) mimeType = sniffContentType(attachment.bytes);
  }
  const auto [type, subtype] = splitMimeType(mimeType);
  Ref<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
  setContent(part.get(), stream.get());
  // The name goes into both Content-Disposition and Content-Type, encoded as
  // RFC 2231 parameters when it needs to be, so no byte of it can end a
  // parameter or a header line.
  g_mime_part_set_filename(part.get(), safeFileName(attachment.fileName).c_str());
  // Base64 whatever the type, so line endings and binary bytes within the attachment arrive
  // unchanged.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

void setDate(GMimeMessage* message,
             const std::optional<std::chrono::system_clock::time_point>& date) {
  const auto when = date.value_or(std::chrono::system_clock::now());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  GDateTime* dateTime = g_date_time_new_from_unix_local(seconds);
  // GLib gives null for a time it cannot represent; the message then goes without a date set here.
  if (dateTime == nullptr) return;
  g_mime_message_set_date(message, dateTime);
  g_date_time_unref(dateTime);
}

// Flattens groups by recursion, so "Team: a@x, b@x;" adds both members. Duplicates are dropped by
// exact, case-sensitive comparison against all that out already holds, also from earlier calls.
void collectAddresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr != nullptr && std::find(out.begin(), out.end(), addr) == out.end())
        out.emplace_back(addr);
    }
  }
}

}  // namespace

std::string buildMessage(const OutgoingMail& mail) {
  initialiseGMimeOnce();
  checkMail(mail);

  Ref<GMimeMessage> message(g_mime_message_new(TRUE));
  // A borrowed view of the same object; message keeps the only reference held here.
  GMimeObject* object = GMIME_OBJECT(message.get());
  addMailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, mail.from.name, mail.from.address);
  for (const auto& recipient : mail.recipients) {
    // Naming a Bcc recipient in the headers would reveal it to the others; envelopeRecipients
    // still includes it.
    if (recipient.kind == RecipientKind::Bcc) continue;
    addMailbox(message.get(), addressType(recipient.kind), recipient.name, recipient.address);
  }
  g_mime_message_set_subject(message.get(), mail.subject.c_str(), "utf-8");
  setDate(message.get(), mail.date);
  g_mime_message_set_message_id(message.get(), mail.messageId.c_str());
  if (!mail.messageClass.empty()) {
    g_mime_object_set_header(object, "X-Message-Class", mail.messageClass.c_str(), "utf-8");
    // Internet fax software knows a fax by this header, not by our class.
    if (platform::upperCase(mail.messageClass).find("FAX") != std::string::npos) {
      g_mime_object_set_header(object, "Message-Context", "fax-message", nullptr);
    }
  }
  // The sender's address stands in when the mail has no loop mark of its own.
  const std::string& loopMark = mail.loopMark.empty() ? mail.from.address : mail.loopMark;
  // Appending, unlike setting, keeps earlier X-Loop headers, so two carried marks and this mail's
  // own give three headers, the own mark last.
  for (const std::string& carried : mail.carriedLoopMarks) {
    g_mime_object_append_header(object, "X-Loop", carried.c_str(), "utf-8");
  }
  g_mime_object_append_header(object, "X-Loop", loopMark.c_str(), "utf-8");

  // Without attachments the text part is the whole body, even when the text is empty; with them,
  // an empty text adds no part.
  if (mail.attachments.empty()) {
    Ref<GMimePart> body = textPart(mail.text);
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
  } else {
    Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    if (!mail.text.empty()) {
      Ref<GMimePart> body = textPart(mail.text);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(body.get()));
    }
    for (const auto& attachment : mail.attachments) {
      Ref<GMimePart> part = attachmentPart(attachment);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_UNIX);
  g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  const gint64 written = g_mime_object_write_to_stream(object, options, out.get());
  // Freed before the result is checked, so the throw below does not leak the options.
  g_mime_format_options_free(options);
  if (written < 0)
    throw model::MessagingError(sendError(mail.messageId, "the message could not be written"));
  // The array belongs to the stream, so its bytes are copied out before out releases it.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string makeMessageId(std::string_view fromAddress) {
  initialiseGMimeOnce();
  std::string domain;
  if (const auto at = fromAddress.rfind('@'); at != std::string_view::npos)
    domain = fromAddress.substr(at + 1);
  const bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
  if (!plain) domain = "localhost";
  std::unique_ptr<char, GFreeDeleter> id(g_mime_utils_generate_message_id(domain.c_str()));
  return id.get();
}

// Keeps the order of first appearance and includes every kind of recipient, so an address listed
// under both To and Bcc appears once. Addresses that differ only in case count as different.
std::vector<std::string> envelopeRecipients(const OutgoingMail& mail) {
  std::vector<std::string> addresses;
  for (const auto& recipient : mail.recipients) {
    if (std::find(addresses.begin(), addresses.end(), recipient.address) == addresses.end()) {
      addresses.push_back(recipient.address);
    }
  }
  return addresses;
}

Envelope envelopeOf(std::string_view message) {
  initialiseGMimeOnce();
  Ref<GMimeStream> stream = memoryStream(message);
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!parsed) throw model::MessagingError(sendError("message", "cannot be read back"), true);
  Envelope envelope;
  std::vector<std::string> from;
  collectAddresses(g_mime_message_get_from(parsed.get()), from);
  // An envelope has one sender, so the first From address is taken; without one, from stays empty.
  if (!from.empty()) envelope.from = from.front();
  // The three kinds share one result list, so an address in both To and Cc is kept once, at its To
  // position.
  for (const auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC}) {
    collectAddresses(g_mime_message_get_addresses(parsed.get(), type), envelope.recipients);
  }
  return envelope;
}

}  // namespace trevasse::mailstore::transport
