#pragma once

// Reads built or received mail back with GMime, the way a receiving program
// would, so the tests check what arrives rather than how it was written.

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <vector>

namespace trevasse::testing {

class MailReader {
 public:
  struct Header {
    std::string name;
    std::string rawValue;
  };
  struct Part {
    std::string contentType;  // "type/subtype"
    std::string fileName;     // decoded; empty for the body text
    std::string transferEncoding;
    std::string content;  // decoded bytes
    std::vector<Header> headers;
  };

  explicit MailReader(std::string_view bytes) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message_ = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (message_ == nullptr) return;
    headers_ = headersOf(GMIME_OBJECT(message_));
    collectParts(g_mime_message_get_mime_part(message_));
  }
  ~MailReader() {
    if (message_ != nullptr) g_object_unref(message_);
  }
  MailReader(const MailReader&) = delete;
  MailReader& operator=(const MailReader&) = delete;

  [[nodiscard]] bool parsed() const { return message_ != nullptr; }
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  [[nodiscard]] const std::vector<Part>& parts() const { return parts_; }

  // How many top-level headers carry this name (in any letter case).
  [[nodiscard]] int headerCount(std::string_view name) const {
    int count = 0;
    for (const auto& header : headers_)
      count += g_ascii_strcasecmp(header.name.c_str(), std::string(name).c_str()) == 0;
    return count;
  }

  // The decoded value of a top-level header; empty when it is missing.
  [[nodiscard]] std::string header(const char* name) const {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message_), name);
    if (value == nullptr) return {};
    char* decoded = g_mime_utils_header_decode_text(nullptr, value);
    std::string result = decoded;
    g_free(decoded);
    return result;
  }

  [[nodiscard]] std::string subject() const {
    const char* subject = g_mime_message_get_subject(message_);
    return subject != nullptr ? subject : "";
  }

  struct Address {
    std::string name;
    std::string address;
    bool operator==(const Address&) const = default;
  };
  [[nodiscard]] std::vector<Address> addresses(GMimeAddressType type) const {
    std::vector<Address> result;
    InternetAddressList* list = g_mime_message_get_addresses(message_, type);
    for (int i = 0; i < internet_address_list_length(list); ++i) {
      InternetAddress* address = internet_address_list_get_address(list, i);
      if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
      const char* name = internet_address_get_name(address);
      result.push_back({name != nullptr ? name : "",
                        internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))});
    }
    return result;
  }

  [[nodiscard]] std::string messageId() const {
    const char* id = g_mime_message_get_message_id(message_);
    return id != nullptr ? id : "";
  }

  [[nodiscard]] std::vector<const Part*> attachments() const {
    std::vector<const Part*> result;
    for (const auto& part : parts_) {
      if (!part.fileName.empty()) result.push_back(&part);
    }
    return result;
  }

  [[nodiscard]] std::string bodyText() const {
    for (const auto& part : parts_) {
      if (part.fileName.empty() && part.contentType == "text/plain") return part.content;
    }
    return {};
  }

 private:
  static std::vector<Header> headersOf(GMimeObject* object) {
    std::vector<Header> result;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      const char* raw = g_mime_header_get_raw_value(header);
      result.push_back({g_mime_header_get_name(header), raw != nullptr ? raw : ""});
    }
    return result;
  }

  void collectParts(GMimeObject* object) {
    if (object == nullptr) return;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        collectParts(g_mime_multipart_get_part(multipart, i));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* mimePart = GMIME_PART(object);
    Part part;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    char* mimeType = g_mime_content_type_get_mime_type(type);
    part.contentType = mimeType;
    g_free(mimeType);
    const char* fileName = g_mime_part_get_filename(mimePart);
    part.fileName = fileName != nullptr ? fileName : "";
    const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    part.transferEncoding = encoding != nullptr ? encoding : "";
    part.headers = headersOf(object);
    if (GMimeDataWrapper* wrapper = g_mime_part_get_content(mimePart); wrapper != nullptr) {
      GMimeStream* out = g_mime_stream_mem_new();
      g_mime_data_wrapper_write_to_stream(wrapper, out);
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
      part.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
      g_object_unref(out);
    }
    parts_.push_back(std::move(part));
  }

  GMimeMessage* message_ = nullptr;
  std::vector<Header> headers_;
  std::vector<Part> parts_;
};

// The lines of the message that begin with prefix (in any letter case),
// anywhere in it: a forged header shows up here whichever part it hides in.
inline int linesStartingWith(std::string_view message, std::string_view prefix) {
  int count = 0;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(start, end - start);
    if (line.size() >= prefix.size() &&
        g_ascii_strncasecmp(line.data(), std::string(prefix).c_str(), prefix.size()) == 0) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

}  // namespace trevasse::testing
