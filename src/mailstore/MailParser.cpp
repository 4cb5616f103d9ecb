#include "mailstore/MailParser.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mailstore/Addresses.h"
#include "mailstore/HeaderText.h"
#include "mailstore/MailDate.h"
#include "mailstore/RawMessage.h"
#include "mailstore/html/HtmlText.h"
#include "platform/TextUtil.h"
#include "platform/TimeText.h"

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
  [[nodiscard]] std::string str() const {
    return text != nullptr ? std::string(text) : std::string();
  }
};

struct ParserOptions {
  GMimeParserOptions* options;
  explicit ParserOptions(GMimeParserOptions* o) : options(o) {}
  ~ParserOptions() { g_mime_parser_options_free(options); }
  ParserOptions(const ParserOptions&) = delete;
  ParserOptions& operator=(const ParserOptions&) = delete;
};

void registerStreamingTypes();

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    registerStreamingTypes();
  });
}

std::string text(const char* value) {
  return value != nullptr ? std::string(value) : std::string();
}

std::string trimmed(const char* value) {
  return value != nullptr ? std::string(platform::trimBlanks(value)) : std::string();
}

ParsedAddress addressOf(InternetAddress* address) {
  ParsedAddress result;
  if (address == nullptr || !INTERNET_ADDRESS_IS_MAILBOX(address)) return result;
  result.address = text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
  result.name = textAsUtf8(platform::trimBlanks(text(internet_address_get_name(address))));
  if (result.name.empty()) result.name = result.address;
  if (!result.address.empty()) result.type = addressTypeOf(result.address);
  return result;
}

// Every mailbox of a list, members of groups included, in order. The walk
// keeps the lists it is inside on a stack of its own, so that no nesting of
// groups, whatever the parser hands back, can overflow the program's stack.
void collectMailboxes(InternetAddressList* list, std::vector<ParsedAddress>& out) {
  std::vector<std::pair<InternetAddressList*, int>> inside;  // each list and its next address
  if (list != nullptr) inside.emplace_back(list, 0);
  while (!inside.empty()) {
    InternetAddressList* current = inside.back().first;
    const int next = inside.back().second++;
    if (next >= internet_address_list_length(current)) {
      inside.pop_back();
      continue;
    }
    InternetAddress* address = internet_address_list_get_address(current, next);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      InternetAddressList* members =
          internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      if (members != nullptr) inside.emplace_back(members, 0);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back(addressOf(address));
    }
  }
}

// "MAILER DAEMON <>": a display name with an empty address, which GMime
// drops. The name is still who sent the message.
std::optional<ParsedAddress> nameWithoutAddress(GMimeParserOptions* options,
                                                std::string_view value) {
  value = platform::trimBlanks(value);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
    value = platform::trimBlanks(value.substr(0, value.size() - 1));
  }
  const std::size_t open = value.rfind('<');
  if (open == std::string_view::npos || open == 0 || value.back() != '>') return std::nullopt;
  if (!platform::trimBlanks(value.substr(open + 1, value.size() - open - 2)).empty())
    return std::nullopt;
  const std::string phrase(platform::trimBlanks(value.substr(0, open)));
  GFreeText unfolded(g_mime_utils_header_unfold(phrase.c_str()));
  GFreeText decoded(g_mime_utils_header_decode_phrase(options, unfolded.text));
  std::string name = textAsUtf8(platform::trimBlanks(decoded.str()));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  if (name.empty()) return std::nullopt;
  ParsedAddress result;
  result.name = std::move(name);
  return result;
}

// Every mailbox of every header of that name, in order. A value with
// encoded-words or 8-bit text is read again from its raw form, prepared as
// the common mailers read it (HeaderText.h).
std::vector<ParsedAddress> addressesOf(GMimeParserOptions* options, GMimeObject* top,
                                       const char* name) {
  std::vector<ParsedAddress> found;
  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  const int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (!platform::equalsIgnoringCase(text(g_mime_header_get_name(header)), name)) continue;
    const std::string raw = text(g_mime_header_get_raw_value(header));
    const std::string prepared = needsPreparation(raw) ? preparedHeaderValue(raw) : raw;
    InternetAddressList* list = internet_address_list_parse(options, prepared.c_str());
    const std::size_t before = found.size();
    collectMailboxes(list, found);
    if (list != nullptr) g_object_unref(list);
    if (found.size() == before) {
      if (std::optional<ParsedAddress> nameOnly = nameWithoutAddress(options, prepared)) {
        found.push_back(std::move(*nameOnly));
      }
    }
  }
  return found;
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

// The value of the first header of that name as the message has it: folded,
// still encoded; nothing when there is no such header.
const char* rawHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = object != nullptr ? g_mime_object_get_header_list(object) : nullptr;
  GMimeHeader* header = headers != nullptr ? g_mime_header_list_get_header(headers, name) : nullptr;
  return header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
}

// Unstructured header text (a subject, a name that GMime left encoded) read
// as the common mailers read it: adjacent encoded-words of one charset
// joined first (HeaderText.h), the rest decoded by GMime.
std::string decodedText(GMimeParserOptions* options, std::string_view raw) {
  const std::string prepared = preparedHeaderValue(raw);
  GFreeText unfolded(g_mime_utils_header_unfold(prepared.c_str()));
  GFreeText decoded(g_mime_utils_header_decode_text(options, unfolded.text));
  return textAsUtf8(platform::trimBlanks(decoded.str()));
}

// A header value as its sender wrote it, for a field that shows it in place
// of a value it does not hold: decoded and trimmed, its control characters
// escaped as the window escapes them, so that the page shows what the
// window does.
std::string asWritten(GMimeParserOptions* options, std::string_view raw) {
  return platform::escapeForDisplay(decodedText(options, raw));
}

// When the message was sent, in seconds since 1970: its Date as the mail
// RFCs write it, or GMime's guess at a form they do not know.
std::optional<std::int64_t> sentSeconds(GMimeMessage* message, const char* date) {
  if (std::optional<std::int64_t> seconds = date != nullptr ? mailDateSeconds(date) : std::nullopt)
    return seconds;
  if (GDateTime* guessed = g_mime_message_get_date(message)) return g_date_time_to_unix(guessed);
  return std::nullopt;
}

// A parameter of a Content-Disposition or Content-Type header, decoded the
// way the common mailers write it: encoded-words inside the quoted value,
// adjacent ones joined first, also when RFC 2231 continuations carry them
// (GMime leaves those encoded); RFC 2231 charsets and continuations as GMime
// decodes them.
std::string parameterOf(GMimeParserOptions* options, GMimeObject* object, const char* header,
                        const char* parameter) {
  const char* raw = rawHeader(object, header);
  if (raw == nullptr) return {};
  std::string value;
  const bool disposition = platform::equalsIgnoringCase(header, "Content-Disposition");
  if (!needsPreparation(raw)) {
    if (disposition) {
      GMimeContentDisposition* parsed = g_mime_object_get_content_disposition(object);
      value = parsed != nullptr ? text(g_mime_content_disposition_get_parameter(parsed, parameter))
                                : "";
    } else {
      GMimeContentType* parsed = g_mime_object_get_content_type(object);
      value = parsed != nullptr ? text(g_mime_content_type_get_parameter(parsed, parameter)) : "";
    }
  } else {
    const std::string prepared = preparedHeaderValue(raw);
    GFreeText unfolded(g_mime_utils_header_unfold(prepared.c_str()));
    if (disposition) {
      Unref<GMimeContentDisposition> parsed(
          g_mime_content_disposition_parse(options, unfolded.text));
      value = parsed.object != nullptr
                  ? text(g_mime_content_disposition_get_parameter(parsed.object, parameter))
                  : "";
    } else {
      Unref<GMimeContentType> parsed(g_mime_content_type_parse(options, unfolded.text));
      value = parsed.object != nullptr
                  ? text(g_mime_content_type_get_parameter(parsed.object, parameter))
                  : "";
    }
  }
  if (value.find("=?") != std::string::npos) return decodedText(options, value);
  return textAsUtf8(platform::trimBlanks(value));
}

// The file name a part gives itself: Content-Disposition's filename, else
// Content-Type's name.
std::string fileNameOf(GMimeParserOptions* options, GMimeObject* object) {
  std::string name = parameterOf(options, object, "Content-Disposition", "filename");
  if (name.empty()) name = parameterOf(options, object, "Content-Type", "name");
  return name;
}

// The bytes the parser reads, lent to it without a copy. GMime's memory
// stream reads a byte array; this one views the bytes instead of owning
// them, so every stream made from it, and every part that holds one, must
// be gone before it is.
class LentBytes {
 public:
  explicit LentBytes(std::string_view bytes)
      : bytes_(bytes),
        array_(g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(bytes.data())),
                                     bytes.size())) {}
  // Hands the viewed bytes back to their owner instead of freeing them.
  ~LentBytes() { (void)g_byte_array_free(array_, FALSE); }
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;

  [[nodiscard]] GMimeStream* newStream() const {
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array_);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    return stream;
  }

  // The bytes that a stream made from these ones reads (the parser makes one
  // for the content of every part), or nothing for any other stream.
  [[nodiscard]] std::optional<std::string_view> readBy(GMimeStream* stream) const {
    if (stream == nullptr || !GMIME_IS_STREAM_MEM(stream) ||
        GMIME_STREAM_MEM(stream)->buffer != array_) {
      return std::nullopt;
    }
    const gint64 size = static_cast<gint64>(bytes_.size());
    const gint64 start = stream->bound_start;
    const gint64 end = stream->bound_end == -1 ? size : stream->bound_end;
    if (start < 0 || start > end || end > size) return std::nullopt;
    return bytes_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }

 private:
  std::string_view bytes_;
  GByteArray* array_;
};

// What the parser reads: the bytes, and whoever keeps them alive for the
// attachments that are decoded from them later (nobody yet, when the caller
// only lent them).
struct MessageSource {
  const LentBytes& bytes;
  std::shared_ptr<const void> owner;
};

// Takes the bytes out of a memory stream without copying them.
AttachmentContent contentFrom(GMimeStream* stream) {
  // The stream would free the array's data with itself; the content takes
  // the array over instead.
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  AttachmentContent content;
  content.owner = std::shared_ptr<const void>(array, [](const void* held) {
    g_byte_array_free(static_cast<GByteArray*>(const_cast<void*>(held)), TRUE);
  });
  content.carried = std::string_view(reinterpret_cast<const char*>(array->data), array->len);
  return content;
}

TransferEncoding transferEncodingOf(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
      return TransferEncoding::kBase64;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return TransferEncoding::kQuotedPrintable;
    case GMIME_CONTENT_ENCODING_UUENCODE:
      return TransferEncoding::kUuencode;
    default:
      return TransferEncoding::kNone;
  }
}

GMimeContentEncoding contentEncodingOf(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::kBase64:
      return GMIME_CONTENT_ENCODING_BASE64;
    case TransferEncoding::kQuotedPrintable:
      return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    case TransferEncoding::kUuencode:
      return GMIME_CONTENT_ENCODING_UUENCODE;
    case TransferEncoding::kNone:
      break;
  }
  return GMIME_CONTENT_ENCODING_DEFAULT;
}

// A part's content: where the parser found it in the message and how it is
// encoded, to be decoded when it is read. Content that the parser did not
// take from the message's bytes is decoded now, as GMime decodes it.
AttachmentContent contentOf(const MessageSource& source, GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return {};
  if (const std::optional<std::string_view> carried =
          source.bytes.readBy(g_mime_data_wrapper_get_stream(wrapper))) {
    return {.owner = source.owner,
            .carried = *carried,
            .encoding = transferEncodingOf(g_mime_data_wrapper_get_encoding(wrapper)),
            .viewsMessage = true};
  }
  Unref<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, stream.object);
  return contentFrom(stream.object);
}

AttachmentContent serialised(GMimeObject* object) {
  Unref<GMimeStream> stream(g_mime_stream_mem_new());
  if (object != nullptr) g_mime_object_write_to_stream(object, nullptr, stream.object);
  return contentFrom(stream.object);
}

// The bytes of a part's content, its transfer encoding undone.
std::string contentBytes(const MessageSource& source, GMimePart* part) {
  const AttachmentContent content = contentOf(source, part);
  std::string bytes;
  bytes.reserve(content.carried.size());
  content.decode([&bytes](std::string_view piece) {
    bytes += piece;
    return true;
  });
  return bytes;
}

// UTF-8, ASCII, and the names mailers give to text whose charset they do
// not know (the converter takes "x-unknown" for ASCII and drops every 8-bit
// byte).
bool isUnconverted(std::string_view charset) {
  for (const std::string_view name :
       {"utf-8", "utf8", "us-ascii", "ascii", "ansi_x3.4-1968", "x-unknown", "unknown",
        "unknown-8bit", "x-user-defined", "default"}) {
    if (platform::equalsIgnoringCase(charset, name)) return true;
  }
  return false;
}

// A text part's text as UTF-8. Text that is UTF-8 or says no charset is read
// by textAsUtf8, so that a bad byte becomes one U+FFFD (the charset converter
// would drop it) and unlabelled 8-bit text is windows-1252; so is text in a
// charset nobody knows. Any other charset is converted by GMime.
std::string textOf(const MessageSource& source, GMimePart* part) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const std::string charset(platform::trimBlanks(
      text(type != nullptr ? g_mime_content_type_get_parameter(type, "charset") : nullptr)));
  bool convertible = !charset.empty() && !isUnconverted(charset) && GMIME_IS_TEXT_PART(part);
  if (convertible) {
    iconv_t converter = g_mime_iconv_open("UTF-8", charset.c_str());
    convertible = converter != reinterpret_cast<iconv_t>(-1);
    if (convertible) g_mime_iconv_close(converter);
  }
  if (!convertible) return textAsUtf8(contentBytes(source, part));
  GFreeText converted(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
  return validUtf8(converted.str());
}

// A part's MIME type in capitals. A Content-Type that is no type at all
// ("text", "text/", a word) makes the part text/plain, as RFC 2045 says.
std::string effectiveTypeOf(GMimeObject* object) {
  const char* raw = rawHeader(object, "Content-Type");
  if (raw == nullptr) return mimeTypeOf(object);
  const std::string_view value(raw);
  std::size_t at = skipCommentsAndBlanks(value, 0, value.size());
  const std::size_t typeStart = at;
  while (at < value.size() && isTokenCharacter(value[at])) ++at;
  const bool haveType = at > typeStart;
  at = skipCommentsAndBlanks(value, at, value.size());
  const bool slash = at < value.size() && value[at] == '/';
  if (slash) at = skipCommentsAndBlanks(value, at + 1, value.size());
  const std::size_t subtypeStart = at;
  while (at < value.size() && isTokenCharacter(value[at])) ++at;
  if (!haveType || !slash || at == subtypeStart) return "TEXT/PLAIN";
  return mimeTypeOf(object);
}

// Walks the body tree: the first inline text/plain part is the text (an HTML
// one stands in when there is none); every other leaf that is an attachment,
// has a file name or is not text becomes an attachment, and an enclosed
// message is one attachment as a whole.
struct BodyWalk {
  ParsedMessage& message;
  GMimeParserOptions* options;
  const MessageSource& source;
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
      std::string name = fileNameOf(options, object);
      GMimeMessage* enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      message.attachments.push_back(
          {std::move(name), serialised(enclosed != nullptr ? GMIME_OBJECT(enclosed) : nullptr)});
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    std::string name = fileNameOf(options, object);
    const std::string type = effectiveTypeOf(object);
    // An inline text part is the text even when it carries a file name, as
    // mailers show it; once there is a text, a named one is an attachment.
    const bool text =
        (type == "TEXT/PLAIN" || type == "TEXT/HTML") && !g_mime_part_is_attachment(part);
    if (text && (name.empty() || !(havePlain || haveHtml))) {
      if (type == "TEXT/PLAIN" && !havePlain) {
        message.text = textOf(source, part);
        havePlain = true;
        return;
      }
      if (type == "TEXT/HTML" && !havePlain && !haveHtml) {
        message.text = plainTextOfHtml(textOf(source, part));
        haveHtml = true;
        return;
      }
      if (name.empty()) return;
    }
    message.attachments.push_back({std::move(name), contentOf(source, part)});
  }
};

// The parts of a multipart body are walked as the parser finishes each one,
// and then let go: kept in the tree until the whole message is read, the
// GMime objects of a message of fifty thousand small parts take three to
// four times the memory of the message itself.
//
// The parser adds every part it has read to its multipart through the
// multipart's class, and makes every multipart and enclosed message through
// GMime's registry of types. The types registered below are those of GMime,
// but they tell the parse under way on their thread that one of them was
// made, and their multiparts hand each part to it instead of keeping it.
// Only the multiparts of the message's own body do so: an enclosed message
// is serialised whole once it has been read, so its parts stay in its tree.
// Where GMime makes its own types after all, every part stays in the tree
// and the walk after the parse reads them as it would.
class PartStream {
 public:
  explicit PartStream(BodyWalk& walk) : walk_(walk), outer_(current_) { current_ = this; }
  ~PartStream() { current_ = outer_; }
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  static PartStream* current() { return current_; }

  // A multipart or an enclosed message has been made. Its parts follow it,
  // until it is added to the multipart around it.
  void made(GMimeObject* object, bool enclosedMessage) {
    const bool withinEnclosed =
        std::any_of(open_.begin(), open_.end(), [](const Open& open) { return !open.ownBody; });
    open_.push_back({object, !enclosedMessage && !withinEnclosed});
  }

  // Whether `part`, complete now, has been walked and need not be kept in
  // `multipart`.
  bool took(GMimeMultipart* multipart, GMimeObject* part) {
    const auto found = std::find_if(open_.rbegin(), open_.rend(), [multipart](const Open& open) {
      return open.object == GMIME_OBJECT(multipart);
    });
    if (found == open_.rend()) return false;
    // Whatever was made after the multipart lies within `part`: all of it is
    // complete.
    open_.erase(found.base(), open_.end());
    if (!found->ownBody) return false;
    // A failure may not pass through the parser's own frames: it is kept
    // for the caller, and the parts after it are dropped unread.
    if (failure_) return true;
    try {
      walk_.walk(part);
    } catch (...) {
      failure_ = std::current_exception();
    }
    return true;
  }

  // Throws what went wrong in a walk during the parse.
  void rethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Open {
    GMimeObject* object;
    bool ownBody;  // a multipart of the message's own body
  };
  static thread_local PartStream* current_;
  BodyWalk& walk_;
  PartStream* outer_;
  std::vector<Open> open_;
  std::exception_ptr failure_;
};

thread_local PartStream* PartStream::current_ = nullptr;

void addPart(GMimeMultipart* multipart, GMimeObject* part) {
  if (PartStream* stream = PartStream::current();
      stream != nullptr && stream->took(multipart, part))
    return;
  // The class this type was derived from adds the part as GMime does.
  auto* own = reinterpret_cast<GTypeClass*>(GMIME_MULTIPART_GET_CLASS(multipart));
  static_cast<GMimeMultipartClass*>(g_type_class_peek_parent(own))->add(multipart, part);
}

void initialiseMultipartClass(gpointer type, gpointer) {
  static_cast<GMimeMultipartClass*>(type)->add = addPart;
}

void multipartMade(GTypeInstance* instance, gpointer) {
  if (PartStream* stream = PartStream::current())
    stream->made(reinterpret_cast<GMimeObject*>(instance), false);
}

void enclosedMessageMade(GTypeInstance* instance, gpointer) {
  if (PartStream* stream = PartStream::current())
    stream->made(reinterpret_cast<GMimeObject*>(instance), true);
}

GType derivedType(GType parent, const char* name, GClassInitFunc initialiseClass,
                  GInstanceInitFunc initialiseInstance) {
  GTypeQuery query{};
  g_type_query(parent, &query);
  return g_type_register_static_simple(parent, g_intern_static_string(name), query.class_size,
                                       initialiseClass, query.instance_size, initialiseInstance,
                                       static_cast<GTypeFlags>(0));
}

// GMime's types for multiparts and enclosed messages, as registered by
// g_mime_init, replaced by the ones that stream their parts. GMime reads its
// registry without a lock, so this is done with g_mime_init, once, before
// the first parse.
void registerStreamingTypes() {
  const std::pair<const char*, GType> multiparts[] = {
      {"*", derivedType(GMIME_TYPE_MULTIPART, "TrevasseMultipart", initialiseMultipartClass,
                        multipartMade)},
      {"signed", derivedType(GMIME_TYPE_MULTIPART_SIGNED, "TrevasseMultipartSigned",
                             initialiseMultipartClass, multipartMade)},
      {"encrypted", derivedType(GMIME_TYPE_MULTIPART_ENCRYPTED, "TrevasseMultipartEncrypted",
                                initialiseMultipartClass, multipartMade)},
  };
  for (const auto& [subtype, type] : multiparts) {
    g_mime_object_register_type("multipart", subtype, type);
  }
  const GType enclosed =
      derivedType(GMIME_TYPE_MESSAGE_PART, "TrevasseMessagePart", nullptr, enclosedMessageMade);
  for (const char* subtype : {"rfc822", "rfc2822", "global", "news"}) {
    g_mime_object_register_type("message", subtype, enclosed);
  }
}

// The parser files every "Content-" header of the message under its top body
// part, so such a header is looked for there as well.
std::string messageHeader(GMimeObject* top, GMimeObject* body, const char* name) {
  std::string value = headerValue(top, name);
  if (value.empty() && body != nullptr) value = headerValue(body, name);
  return value;
}

std::string messageClassOf(GMimeObject* top, GMimeObject* body) {
  if (std::string declared = messageHeader(top, body, "X-Message-Class"); !declared.empty())
    return declared;
  const bool fax =
      platform::equalsIgnoringCase(messageHeader(top, body, "Message-Context"), "fax-message") ||
      platform::equalsIgnoringCase(messageHeader(top, body, "Content-Class"), "fax") ||
      (body != nullptr && mimeTypeOf(body) == "MULTIPART/FAX-MESSAGE");
  return fax ? "IPM.Note.Fax" : "IPM.Note";
}

}  // namespace

std::string oversizeRefusal() {
  return "larger than the " + std::to_string(kMaxMessageBytes >> 20) + " MiB limit for a message";
}

std::size_t ParsedMessage::weight() const {
  std::size_t total = sizeof(*this) + subject.size() + text.size() + timeSentAsWritten.size() +
                      128 * recipients.size() + keptBytes;
  for (const ParsedAttachment& attachment : attachments) {
    total += attachment.name.size() + sizeof(attachment) + 64;
    if (!attachment.content.viewsMessage) total += attachment.content.carried.size();
  }
  return total;
}

namespace {

// Pieces of a decoded content are gathered up to this size before they are
// handed on, so that a large attachment is written in few calls.
constexpr std::size_t kDecodedPiece = 256 * 1024;

}  // namespace

void AttachmentContent::decode(const std::function<bool(std::string_view)>& sink) const {
  if (encoding == TransferEncoding::kNone) {
    for (std::size_t at = 0; at < carried.size(); at += kDecodedPiece) {
      if (!sink(carried.substr(at, kDecodedPiece))) return;
    }
    return;
  }
  initialiseOnce();
  // The decoder is given the content in pieces of the size that GMime's own
  // decoding reads, since what a uuencoded content's decoder takes for its
  // "begin" line depends on where the pieces start.
  constexpr std::size_t kReadPiece = 4096;
  Unref<GMimeFilter> decoder(g_mime_filter_basic_new(contentEncodingOf(encoding), FALSE));
  std::string gathered;
  gathered.reserve(std::min(kDecodedPiece, carried.size()) + kReadPiece);
  const auto gather = [&](char* out, std::size_t length) {
    gathered.append(out, length);
    if (gathered.size() < kDecodedPiece) return true;
    const bool more = sink(gathered);
    gathered.clear();
    return more;
  };
  char* out = nullptr;
  std::size_t length = 0;
  std::size_t prespace = 0;
  for (std::size_t at = 0; at < carried.size(); at += kReadPiece) {
    const std::string_view piece = carried.substr(at, kReadPiece);
    // The decoder reads its input and writes only into buffers of its own.
    g_mime_filter_filter(decoder.object, const_cast<char*>(piece.data()), piece.size(), 0, &out,
                         &length, &prespace);
    if (!gather(out, length)) return;
  }
  char nothing[1] = {};
  g_mime_filter_complete(decoder.object, nothing, 0, 0, &out, &length, &prespace);
  gathered.append(out, length);
  if (!gathered.empty()) sink(gathered);
}

std::string AttachmentContent::decodedPrefix(std::size_t limit) const {
  std::string prefix;
  decode([&prefix, limit](std::string_view piece) {
    prefix.append(piece.substr(0, limit - prefix.size()));
    return prefix.size() < limit;
  });
  return prefix;
}

std::uint64_t AttachmentContent::decodedSize() const {
  std::uint64_t size = 0;
  decode([&size](std::string_view piece) {
    size += piece.size();
    return true;
  });
  return size;
}

namespace {

// Parses a message that is within the limits. The attachments' contents
// view `raw`, which `rawOwner` keeps alive; with no owner they are left
// without one, for the caller to give them one.
ParsedMessage parseWithin(std::string_view raw, const std::shared_ptr<const void>& rawOwner) {
  ParsedMessage result;
  initialiseOnce();
  GFreeText digest(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(raw.data()), raw.size()));
  result.digest = digest.str();

  const std::array<std::string_view, 3> pieces = messageFromHeader(raw);
  std::string_view parsed = pieces[0];
  std::shared_ptr<const void> owner = rawOwner;
  if (!pieces[1].empty() || !pieces[2].empty()) {
    // The empty line that the mailer left out is put back, in a copy of the
    // message that the attachments then keep instead of the message itself.
    auto joined = std::make_shared<std::string>();
    joined->reserve(pieces[0].size() + pieces[1].size() + pieces[2].size());
    for (const std::string_view piece : pieces) joined->append(piece);
    parsed = *joined;
    owner = std::move(joined);
  }
  // Declared before every GMime object, so that it outlives them all.
  const LentBytes lent(parsed);
  const MessageSource source{lent, owner};
  Unref<GMimeStream> stream(lent.newStream());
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
  const ParserOptions held{options};
  // The parts of the body are walked while the parser reads them (see
  // PartStream); whatever stays in the tree is walked after it.
  BodyWalk walk{result, options, source};
  Unref<GMimeMessage> message(nullptr);
  {
    PartStream streamed(walk);
    message.object = g_mime_parser_construct_message(parser.object, options);
    streamed.rethrowFailure();
  }
  if (message.object == nullptr) {
    // No header at all: text by itself is read as a mail's body; anything
    // else (an empty file, binary data) is no mail, and printing a page of
    // empty fields for it and marking it read would hide it.
    result.attachments.clear();
    if (isText(raw)) {
      result.text = textAsUtf8(raw);
    } else {
      result.refusal = "not a mail message: no header and no text";
    }
    return result;
  }

  GMimeObject* top = GMIME_OBJECT(message.object);
  GMimeObject* body = g_mime_message_get_mime_part(message.object);
  walk.walk(body);

  result.messageClass = messageClassOf(top, body);
  if (const char* subject = rawHeader(top, "Subject");
      subject != nullptr && needsPreparation(subject)) {
    result.subject = decodedText(options, subject);
  } else {
    result.subject = text(g_mime_message_get_subject(message.object));
  }

  std::vector<ParsedAddress> senders = addressesOf(options, top, "From");
  if (senders.empty()) senders = addressesOf(options, top, "Sender");
  if (!senders.empty()) {
    result.sender = senders.front();
  } else if (const char* from = rawHeader(top, "From")) {
    // A From that holds no mailbox ("Fax Gateway", "undisclosed-recipients:;")
    // still says who sent the message, better than an empty name would.
    result.sender.name = asWritten(options, from);
  }

  // A date that would be shown as another time (a year far off, which the
  // page writes in the same two digits as one of this century) is shown as
  // its sender wrote it.
  const char* date = rawHeader(top, "Date");
  if (const std::optional<std::int64_t> seconds = sentSeconds(message.object, date)) {
    if (platform::timeTextShows(*seconds)) {
      result.timeSent = clampedTimePoint(*seconds);
    } else if (date != nullptr) {
      result.timeSentAsWritten = asWritten(options, date);
    }
  }

  const std::pair<const char*, int> kinds[] = {{"To", 1}, {"Cc", 2}, {"Bcc", 3}};
  for (const auto& [kind, type] : kinds) {
    for (ParsedAddress& address : addressesOf(options, top, kind)) {
      result.recipients.push_back({std::move(address), type});
    }
  }

  GMimeHeaderList* headers = g_mime_object_get_header_list(top);
  const int headerCount = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < headerCount; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (platform::equalsIgnoringCase(text(g_mime_header_get_name(header)), "X-Loop")) {
      result.loopMarks.push_back(trimmed(g_mime_header_get_value(header)));
    }
  }

  if (owner) {
    const bool kept = std::any_of(
        result.attachments.begin(), result.attachments.end(),
        [](const ParsedAttachment& attachment) { return attachment.content.viewsMessage; });
    if (kept) result.keptBytes = parsed.size();
  }
  return result;
}

ParsedMessage refused(std::string why) {
  ParsedMessage result;
  result.refusal = std::move(why);
  return result;
}

}  // namespace

ParsedMessage parseMessage(std::shared_ptr<const std::string> raw) {
  if (!raw) raw = std::make_shared<const std::string>();
  if (std::optional<std::string> why = limitExceeded(*raw)) return refused(std::move(*why));
  return parseWithin(*raw, raw);
}

ParsedMessage parseMessage(std::string_view raw) {
  if (std::optional<std::string> why = limitExceeded(raw)) return refused(std::move(*why));
  return parseMessage(std::make_shared<const std::string>(raw));
}

}  // namespace trevasse::mailstore
