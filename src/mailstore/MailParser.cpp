#include "mailstore/MailParser.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "mailstore/Addresses.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

// Drops a GObject reference when it goes out of scope.
template <typename T>
struct Unref {
  T* object;
  explicit Unref(T* o) : object(o) {}
  ~Unref() {
    if (object != nullptr) g_object_unref(object);
  }
  Unref(const Unref&) = delete;
  Unref& operator=(const Unref&) = delete;
};

struct GFreeText {
  char* text;
  explicit GFreeText(char* t) : text(t) {}
  ~GFreeText() { g_free(text); }
  GFreeText(const GFreeText&) = delete;
  GFreeText& operator=(const GFreeText&) = delete;
  [[nodiscard]] std::string str() const { return text != nullptr ? std::string(text) : std::string(); }
};

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

std::string trimmed(const char* value) {
  return value != nullptr ? std::string(platform::trimBlanks(value)) : std::string();
}

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Whether the text before position `at` ends with `word`, in any letter case,
// and the word does not continue an earlier one.
bool endsWithWord(std::string_view raw, std::size_t at, std::string_view word) {
  if (at < word.size()) return false;
  const std::size_t start = at - word.size();
  if (!platform::equalsIgnoringCase(raw.substr(start, word.size()), word)) return false;
  return start == 0 || !isLetter(raw[start - 1]);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// How many containers the Content-Type headers of the message declare. Every
// multipart body and every enclosed message is a part that names its type
// "multipart/..." or "message/..." in such a header; a word in the text or a
// link in the body is no header and does not count. A header is looked for at
// the start of every line, so a body line that reads like one counts too (on
// the safe side), and a header folded over several lines is read whole. The
// parts of a digest are enclosed messages without a header of their own, but
// each digest declares itself, so the depth stays within twice the count.
std::size_t declaredContainers(std::string_view raw, std::size_t enough) {
  constexpr std::string_view kName = "content-type";
  std::size_t containers = 0;
  for (std::size_t line = 0; line < raw.size() && containers <= enough;) {
    std::size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) end = raw.size();
    std::size_t at = line + kName.size();
    const bool named = at <= end && platform::equalsIgnoringCase(raw.substr(line, kName.size()), kName);
    while (named && at < end && isBlank(raw[at])) ++at;
    if (!named || at >= end || raw[at] != ':') {
      line = end + 1;
      continue;
    }
    // The value runs on over every following line that starts with a blank.
    while (end + 1 < raw.size() && isBlank(raw[end + 1])) {
      end = raw.find('\n', end + 1);
      if (end == std::string_view::npos) end = raw.size();
    }
    for (std::size_t slash = raw.find('/', at); slash < end; slash = raw.find('/', slash + 1)) {
      if (endsWithWord(raw, slash, "multipart") || endsWithWord(raw, slash, "message")) ++containers;
    }
    line = end + 1;
  }
  return containers;
}

// The limits are checked on the raw bytes, before any parser runs: why the
// message is refused, or nothing when it is within them all.
std::optional<std::string> limitExceeded(std::string_view raw) {
  if (raw.size() > kMaxMessageBytes) {
    return oversizeRefusal();
  }
  std::size_t headerEnd = std::string_view::npos;
  for (std::size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    if (next < raw.size() && raw[next] == '\n') { headerEnd = next; break; }
    if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n') { headerEnd = next; break; }
    if (at > kMaxHeaderBytes) break;
  }
  if (raw.find('\n') == 0) headerEnd = 0;
  if (headerEnd == std::string_view::npos ? raw.size() > kMaxHeaderBytes : headerEnd > kMaxHeaderBytes) {
    return "a header larger than " + std::to_string(kMaxHeaderBytes >> 10) + " KiB";
  }
  if (declaredContainers(raw, kMaxContainers) > kMaxContainers) {
    return "nested more than " + std::to_string(kMaxContainers) + " levels";
  }
  return std::nullopt;
}

ParsedAddress addressOf(InternetAddress* address) {
  ParsedAddress result;
  if (address == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(address)) return result;
  result.address = text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
  result.name = std::string(platform::trimBlanks(text(internet_address_get_name(address))));
  if (result.name.empty()) result.name = result.address;
  if (!result.address.empty()) result.type = addressTypeOf(result.address);
  return result;
}

// Every mailbox of a list, members of groups included, in order.
void collectMailboxes(InternetAddressList* list, std::vector<ParsedAddress>& out) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back(addressOf(address));
    }
  }
}

std::string mimeTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return "text/plain";
  GFreeText name(g_mime_content_type_get_mime_type(type));
  return platform::upperCase(name.str());
}

std::string headerValue(GMimeObject* object, const char* name) {
  return trimmed(g_mime_object_get_header(object, name));
}

// Takes the bytes out of a memory stream without copying them.
ParsedAttachment attachmentFrom(std::string name, GMimeStream* stream) {
  // The stream would free the array's data with itself; the attachment takes
  // the array over instead.
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  ParsedAttachment attachment;
  attachment.name = std::move(name);
  attachment.owner = std::shared_ptr<const void>(array, [](const void* held) {
    g_byte_array_free(static_cast<GByteArray*>(const_cast<void*>(held)), TRUE);
  });
  attachment.bytes = std::string_view(reinterpret_cast<const char*>(array->data), array->len);
  return attachment;
}

ParsedAttachment decodedContent(std::string name, GMimePart* part) {
  Unref<GMimeStream> stream(g_mime_stream_mem_new());
  if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
    g_mime_data_wrapper_write_to_stream(content, stream.object);
  }
  return attachmentFrom(std::move(name), stream.object);
}

ParsedAttachment serialised(std::string name, GMimeObject* object) {
  Unref<GMimeStream> stream(g_mime_stream_mem_new());
  if (object != nullptr) g_mime_object_write_to_stream(object, nullptr, stream.object);
  return attachmentFrom(std::move(name), stream.object);
}

// A crude but safe text of an HTML body: tags dropped, the usual entities
// turned back into their characters.
std::string textOfHtml(std::string_view html) {
  std::string result;
  bool inTag = false;
  for (const char c : html) {
    if (c == '<') inTag = true;
    else if (c == '>') inTag = false;
    else if (!inTag) result.push_back(c);
  }
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at = result.find(entity); at != std::string::npos; at = result.find(entity, at)) {
      result.replace(at, entity.size(), character);
      at += character.size();
    }
  }
  return result;
}

// Walks the body tree: the first inline text/plain part without a file name
// is the text (an HTML one stands in when there is none); every other leaf
// that is an attachment, has a file name or is not text becomes an
// attachment, and an enclosed message is one attachment as a whole.
struct BodyWalk {
  ParsedMessage& message;
  bool havePlain = false;
  bool haveHtml = false;

  void walk(GMimeObject* object) {
    if (object == nullptr) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i));
      return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
      std::string name = disposition != nullptr
                             ? text(g_mime_content_disposition_get_parameter(disposition, "filename"))
                             : std::string();
      if (name.empty()) {
        name = text(g_mime_content_type_get_parameter(g_mime_object_get_content_type(object), "name"));
      }
      GMimeMessage* enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      message.attachments.push_back(
          serialised(std::move(name), enclosed != nullptr ? GMIME_OBJECT(enclosed) : nullptr));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    const std::string name = text(g_mime_part_get_filename(part));
    const std::string type = mimeTypeOf(object);
    const bool inlineText = name.empty() && !g_mime_part_is_attachment(part) &&
                            (type == "TEXT/PLAIN" || type == "TEXT/HTML") && GMIME_IS_TEXT_PART(object);
    if (inlineText) {
      if (type == "TEXT/PLAIN" && !havePlain) {
        GFreeText body(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        message.text = body.str();
        havePlain = true;
      } else if (type == "TEXT/HTML" && !havePlain && !haveHtml) {
        GFreeText body(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
        message.text = textOfHtml(body.str());
        haveHtml = true;
      }
      return;
    }
    message.attachments.push_back(decodedContent(name, part));
  }
};

// The parser files every "Content-" header of the message under its top body
// part, so such a header is looked for there as well.
std::string messageHeader(GMimeObject* top, GMimeObject* body, const char* name) {
  std::string value = headerValue(top, name);
  if (value.empty() && body != nullptr) value = headerValue(body, name);
  return value;
}

std::string messageClassOf(GMimeObject* top, GMimeObject* body) {
  if (std::string declared = messageHeader(top, body, "X-Message-Class"); !declared.empty()) return declared;
  const bool fax = platform::equalsIgnoringCase(messageHeader(top, body, "Message-Context"), "fax-message") ||
                   platform::equalsIgnoringCase(messageHeader(top, body, "Content-Class"), "fax") ||
                   (body != nullptr && mimeTypeOf(body) == "MULTIPART/FAX-MESSAGE");
  return fax ? "IPM.Note.Fax" : "IPM.Note";
}

}  // namespace

std::string oversizeRefusal() {
  return "larger than the " + std::to_string(kMaxMessageBytes >> 20) + " MiB limit for a message";
}

std::size_t ParsedMessage::weight() const {
  std::size_t total = sizeof(*this) + subject.size() + text.size() + 128 * recipients.size();
  for (const ParsedAttachment& attachment : attachments) {
    total += attachment.name.size() + attachment.bytes.size() + 64;
  }
  return total;
}

ParsedMessage parseMessage(std::string_view raw) {
  ParsedMessage result;
  if (std::optional<std::string> why = limitExceeded(raw)) {
    result.refusal = std::move(*why);
    return result;
  }
  initialiseOnce();

  GByteArray* array = g_byte_array_sized_new(static_cast<guint>(raw.size()));
  g_byte_array_append(array, reinterpret_cast<const guint8*>(raw.data()), static_cast<guint>(raw.size()));
  Unref<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
  Unref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.object));
  g_mime_parser_set_format(parser.object, GMIME_FORMAT_MESSAGE);

  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_allow_addresses_without_domain(options, TRUE);
  // Raw 8-bit headers are taken as UTF-8 when they are valid UTF-8, else as
  // the Western charset most broken mailers send.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  Unref<GMimeMessage> message(g_mime_parser_construct_message(parser.object, options));
  g_mime_parser_options_free(options);
  if (message.object == nullptr) return result;

  GMimeObject* top = GMIME_OBJECT(message.object);
  GMimeObject* body = g_mime_message_get_mime_part(message.object);

  result.messageClass = messageClassOf(top, body);
  result.subject = text(g_mime_message_get_subject(message.object));

  std::vector<ParsedAddress> senders;
  collectMailboxes(g_mime_message_get_from(message.object), senders);
  if (senders.empty()) collectMailboxes(g_mime_message_get_sender(message.object), senders);
  if (!senders.empty()) result.sender = senders.front();

  if (GDateTime* date = g_mime_message_get_date(message.object)) {
    const auto since = std::chrono::seconds(g_date_time_to_unix(date)) +
                       std::chrono::microseconds(g_date_time_get_microsecond(date));
    result.timeSent = model::TimePoint(std::chrono::duration_cast<model::TimePoint::duration>(since));
  }

  const std::pair<GMimeAddressType, int> kinds[] = {
      {GMIME_ADDRESS_TYPE_TO, 1}, {GMIME_ADDRESS_TYPE_CC, 2}, {GMIME_ADDRESS_TYPE_BCC, 3}};
  for (const auto& [kind, type] : kinds) {
    std::vector<ParsedAddress> addresses;
    collectMailboxes(g_mime_message_get_addresses(message.object, kind), addresses);
    for (ParsedAddress& address : addresses) result.recipients.push_back({std::move(address), type});
  }

  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  const int headerCount = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < headerCount; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (platform::equalsIgnoringCase(text(g_mime_header_get_name(header)), "X-Loop")) {
      result.loopMarks.push_back(trimmed(g_mime_header_get_value(header)));
    }
  }

  BodyWalk walk{result};
  walk.walk(body);
  return result;
}

}  // namespace trevasse::mailstore
