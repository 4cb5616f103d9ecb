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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isTokenCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= ' ' || byte >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Skips blanks, line folds and (nested) comments from `at` on, within `end`.
std::size_t skipCommentsAndBlanks(std::string_view raw, std::size_t at, std::size_t end) {
  int comment = 0;
  while (at < end) {
    const char c = raw[at];
    if (comment > 0 && c == '\\') {
      at += 2;
    } else if (c == '(') {
      ++comment;
      ++at;
    } else if (c == ')' && comment > 0) {
      --comment;
      ++at;
    } else if (comment > 0 || isBlank(c) || c == '\r' || c == '\n') {
      ++at;
    } else {
      break;
    }
  }
  return std::min(at, end);
}

// Where the value of a header ends, its first line ending at `end`: the
// value runs on over every following line that starts with a blank.
std::size_t foldedValueEnd(std::string_view raw, std::size_t end) {
  while (end + 1 < raw.size() && isBlank(raw[end + 1])) {
    end = raw.find('\n', end + 1);
    if (end == std::string_view::npos) end = raw.size();
  }
  return end;
}

// How many containers the Content-Type headers of the message declare: every
// multipart body and every enclosed message is a part whose Content-Type
// names the type "multipart" or "message", read the way the parser reads it
// (blanks, folds and comments may stand before and after the type, as in
// "multipart (x) /mixed"); a word in the text or a link in the body is no
// header and does not count. A header is looked for at the start of every
// line, so a body line that reads like one counts too (on the safe side). The
// parts of a digest are enclosed messages without a header of their own, but
// each digest declares itself, so the depth stays within twice the count.
// One pass over the message, each header's value read once.
std::size_t declaredContainers(std::string_view raw, std::size_t enough) {
  constexpr std::string_view kName = "content-type";
  std::size_t containers = 0;
  for (std::size_t line = 0; line < raw.size() && containers <= enough;) {
    std::size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) end = raw.size();
    std::size_t at = line + kName.size();
    const bool named =
        at <= end && platform::equalsIgnoringCase(raw.substr(line, kName.size()), kName);
    while (named && at < end && isBlank(raw[at])) ++at;
    if (!named || at >= end || raw[at] != ':') {
      line = end + 1;
      continue;
    }
    end = foldedValueEnd(raw, end);
    const std::size_t type = skipCommentsAndBlanks(raw, at + 1, end);
    std::size_t typeEnd = type;
    while (typeEnd < end && isTokenCharacter(raw[typeEnd])) ++typeEnd;
    const std::string_view word = raw.substr(type, typeEnd - type);
    if (platform::equalsIgnoringCase(word, "multipart") ||
        platform::equalsIgnoringCase(word, "message")) {
      ++containers;
    }
    line = end + 1;
  }
  return containers;
}

bool isFoldingBlank(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

// A character that the address parser takes as part of a word: anything but
// blanks, controls and the characters that punctuate addresses; 8-bit bytes
// included.
bool isAtomCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return true;
  if (byte <= ' ' || byte == 0x7F) return false;
  return std::string_view("()<>@,;:\\\".[]").find(c) == std::string_view::npos;
}

// The headers that the parser reads as lists of addresses, and the same
// ones of a message sent on again ("Resent-To").
bool isAddressHeader(std::string_view name) {
  constexpr std::string_view kResent = "resent-";
  if (name.size() > kResent.size() &&
      platform::equalsIgnoringCase(name.substr(0, kResent.size()), kResent)) {
    name.remove_prefix(kResent.size());
  }
  for (const std::string_view address : {"from", "sender", "reply-to", "to", "cc", "bcc"}) {
    if (platform::equalsIgnoringCase(name, address)) return true;
  }
  return false;
}

// Where the value begins when the line from `line` to `end` starts an
// address header: its name, blanks, then the colon, read as the parser reads
// a header's name.
std::optional<std::size_t> addressValueAt(std::string_view raw, std::size_t line, std::size_t end) {
  constexpr std::size_t kLongestName = std::string_view("resent-reply-to").size();
  std::size_t at = line;
  while (at < end && at - line <= kLongestName && raw[at] != ':' && !isBlank(raw[at])) ++at;
  if (!isAddressHeader(raw.substr(line, at - line))) return std::nullopt;
  while (at < end && isBlank(raw[at])) ++at;
  if (at >= end || raw[at] != ':') return std::nullopt;
  return at + 1;
}

// How deep the groups of one address header nest as the parser reads them
// (it calls itself once for every level), or a bound above that.
//
// A group opens with a ':' and closes with a ';'. A colon inside a quoted
// string, a comment or a domain literal opens none, nor does the one that
// ends the route of an angle address ("<@a,@b:x@y>"). The rest of an angle
// address counts as if it stood outside it: the parser's loose reading ends
// the address where its domain ends, with or without a '>', and goes on
// reading addresses from there, so "<a@b c:c:…>" holds groups.
//
// That reading keeps in step with the parser's only so far. Where the
// parser meets something it cannot read, it skips to the next ',' (or the
// ';' of the group it is in) whatever stands between, and reads on from
// there; a quotation mark that it finds no end for stands for itself. So
// once a ',' or ';' stands inside a quoted string, a comment, a domain
// literal or a route (a route's own commas, each before its next '@', aside),
// or one of them is left open at the end, the parser may take anything after
// its opening for plain addresses: every colon from there on counts, on top
// of the depth at the opening. A mailer that quotes "Smith, John" writes a
// few colons at most, far below any limit.
std::size_t addressGroupDepth(std::string_view value) {
  enum class Inside { kNothing, kQuote, kComment, kLiteral, kAngle, kRoute };
  Inside inside = Inside::kNothing;
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t colons = 0;  // every colon so far, wherever it stands
  // The depth, and the colons so far, where the quote, comment, literal or
  // angle address last opened.
  std::size_t openedDepth = 0;
  std::size_t openedColons = 0;
  // The same, kept from the opening after which this reading and the
  // parser's may be out of step.
  std::optional<std::pair<std::size_t, std::size_t>> outOfStep;
  int comments = 0;
  bool escaped = false;
  bool afterComma = false;

  const auto open = [&](Inside what) {
    inside = what;
    openedDepth = depth;
    openedColons = colons;
    comments = 1;
    escaped = false;
    afterComma = false;
  };
  const auto fallOutOfStep = [&] {
    if (!outOfStep) outOfStep = std::make_pair(openedDepth, openedColons);
  };
  const auto outside = [&](char c) {
    constexpr std::pair<char, Inside> kOpenings[] = {{'"', Inside::kQuote},
                                                     {'(', Inside::kComment},
                                                     {'[', Inside::kLiteral},
                                                     {'<', Inside::kAngle}};
    if (c == ':') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ';') {
      if (depth > 0) --depth;
    }
    for (const auto& [opening, what] : kOpenings) {
      if (c == opening) open(what);
    }
  };

  for (const char c : value) {
    if (c == ':') ++colons;
    const bool enclosed =
        inside == Inside::kQuote || inside == Inside::kComment || inside == Inside::kLiteral;
    if (enclosed && (c == ',' || c == ';')) fallOutOfStep();
    // A backslash in a quoted string or a comment takes the next character
    // as it is.
    if (escaped) {
      escaped = false;
      continue;
    }
    switch (inside) {
      case Inside::kNothing:
        outside(c);
        break;
      case Inside::kQuote:
        if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inside = Inside::kNothing;
        }
        break;
      case Inside::kComment:
        if (c == '\\') {
          escaped = true;
        } else if (c == '(') {
          ++comments;
        } else if (c == ')' && --comments == 0) {
          inside = Inside::kNothing;
        }
        break;
      case Inside::kLiteral:
        if (c == ']') inside = Inside::kNothing;
        break;
      case Inside::kAngle:
        // "<", more of them and blanks; a route begins at an '@'. The parser
        // also skips a comment before the route; rather than follow it here,
        // the rest is left to the rough count.
        if (c == '@') {
          inside = Inside::kRoute;
        } else if (c != '<' && !isFoldingBlank(c)) {
          if (c == '(') fallOutOfStep();
          inside = Inside::kNothing;
          outside(c);
        }
        break;
      case Inside::kRoute:
        // "@domain,@domain:" of plain words and dots; a colon or a '>' ends
        // it, anything else leaves the rest to the rough count.
        if (isFoldingBlank(c)) break;
        if (afterComma && c != ',' && c != '@') fallOutOfStep();
        afterComma = c == ',';
        if (c == ':' || c == '>') {
          inside = Inside::kNothing;
        } else if (c != ',' && c != '@' && c != '.' && !isAtomCharacter(c)) {
          fallOutOfStep();
        }
        break;
    }
  }
  if (inside != Inside::kNothing && inside != Inside::kAngle) fallOutOfStep();
  const std::size_t rough = outOfStep ? outOfStep->first + (colons - outOfStep->second) : 0;
  return std::max(deepest, rough);
}

// How deep the address groups of the message nest: the deepest of every
// address header (addressGroupDepth), looked for at the start of every line
// as in declaredContainers, so that the headers of an enclosed message count
// as well. A value that the station hands the parser once more in a prepared
// form (HeaderText.h) is measured in that form too: joining encoded-words
// takes out the quotation marks and brackets they hold. Stops as soon as one
// is deeper than `enough`; the whole is linear in the size of the message.
std::size_t deepestAddressGroups(std::string_view raw, std::size_t enough) {
  std::size_t deepest = 0;
  for (std::size_t line = 0; line < raw.size() && deepest <= enough;) {
    std::size_t end = raw.find('\n', line);
    if (end == std::string_view::npos) end = raw.size();
    const std::optional<std::size_t> start = addressValueAt(raw, line, end);
    if (!start) {
      line = end + 1;
      continue;
    }
    end = foldedValueEnd(raw, end);
    // The parser's copy of a value ends at its first NUL byte.
    std::string_view value = raw.substr(*start, end - *start);
    value = value.substr(0, value.find('\0'));
    deepest = std::max(deepest, addressGroupDepth(value));
    if (needsPreparation(value)) {
      deepest = std::max(deepest, addressGroupDepth(preparedHeaderValue(value)));
    }
    line = end + 1;
  }
  return deepest;
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Whether a header field begins at `line`, read as the parser reads a
// field's name: no blank and no control character in it, blanks only
// between it and the colon.
bool startsHeaderField(std::string_view raw, std::size_t line) {
  std::size_t at = line;
  while (at < raw.size() && raw[at] != ':' && !isBlank(raw[at]) && !isControl(raw[at])) ++at;
  while (at < raw.size() && isBlank(raw[at])) ++at;
  return at < raw.size() && raw[at] == ':';
}

bool isEmptyLine(std::string_view raw, std::size_t line) {
  return raw.substr(line, 1) == "\n" || raw.substr(line, 2) == "\r\n";
}

// Where the header of a message begins. Now and then a mailer writes a line
// of nothing but blanks before it: the parser takes that line for a header
// whose name it cannot read and the whole message for text without a
// header, where the common readers pass over the line and read the header
// after it. Only a line of blanks that a header field follows is passed
// over, so a message that starts with an empty line, or with blanks before
// text, still has no header and is text from its first byte.
std::size_t headerStart(std::string_view raw) {
  std::size_t at = 0;
  while (at < raw.size() && isBlank(raw[at])) ++at;
  if (at == 0) return 0;
  if (at < raw.size() && raw[at] == '\r') ++at;
  if (at >= raw.size() || raw[at] != '\n') return 0;
  return startsHeaderField(raw, at + 1) ? at + 1 : 0;
}

// Where the header of a message lies as the common readers read it.
struct HeaderBlock {
  std::size_t start = 0;  // its first line (headerStart)
  // Just past its last line: where the empty line after it begins, or the
  // first line of the text when no empty line sets the two apart, or the
  // end of a message that has no text.
  std::size_t end = 0;
  bool textFollowsDirectly = false;  // no empty line stands at `end`
};

// The header runs from its first field on over every field and every
// continuation line (one that starts with a blank) up to the empty line. A
// line that is neither ends it too, and is the first line of the text: a
// mailer that leaves out the empty line writes its text right below the
// header, and the common readers show that text whole, where the parser
// skips every line up to the next empty one as a header it cannot read.
// Nothing for a message whose first line is no header field: whether it has
// a header at all is the parser's to say.
std::optional<HeaderBlock> headerBlockOf(std::string_view raw) {
  HeaderBlock block;
  block.start = headerStart(raw);
  if (!startsHeaderField(raw, block.start)) return std::nullopt;
  std::size_t line = block.start;
  for (;;) {
    const std::size_t end = raw.find('\n', line);
    line = end == std::string_view::npos ? raw.size() : end + 1;
    if (line >= raw.size() || isEmptyLine(raw, line)) break;
    if (!isBlank(raw[line]) && !startsHeaderField(raw, line)) {
      block.textFollowsDirectly = true;
      break;
    }
  }
  block.end = line;
  return block;
}

// The message as the parser is to read it, in pieces that follow one
// another: from the header's first line on, with the empty line that its
// mailer left out between the header and the text put back, written with
// the header's own line end. The pieces view `raw`, so that the message is
// still copied only once, into the parser's buffer.
std::array<std::string_view, 3> messageFromHeader(std::string_view raw) {
  const std::optional<HeaderBlock> block = headerBlockOf(raw);
  if (!block) return {raw, {}, {}};
  if (!block->textFollowsDirectly) return {raw.substr(block->start), {}, {}};
  const bool crlf = block->end >= 2 && raw[block->end - 2] == '\r';
  return {raw.substr(block->start, block->end - block->start),
          crlf ? std::string_view("\r\n") : std::string_view("\n"), raw.substr(block->end)};
}

// How many bytes the header of a message takes, as the parser will read
// them: up to the end of its header block, or, for a message that starts
// with no header field (a mailbox's "From " line, say), up to its first
// empty line; everything when no empty line comes before the cap.
std::size_t headerBytes(std::string_view raw) {
  if (const std::optional<HeaderBlock> block = headerBlockOf(raw)) return block->end;
  if (raw.find('\n') == 0) return 0;
  for (std::size_t at = raw.find('\n'); at != std::string_view::npos; at = raw.find('\n', at + 1)) {
    if (isEmptyLine(raw, at + 1)) return at + 1;
    if (at > kMaxHeaderBytes) break;
  }
  return raw.size();
}

// The limits are checked on the raw bytes, before any parser runs: why the
// message is refused, or nothing when it is within them all.
std::optional<std::string> limitExceeded(std::string_view raw) {
  if (raw.size() > kMaxMessageBytes) {
    return oversizeRefusal();
  }
  if (headerBytes(raw) > kMaxHeaderBytes) {
    return "a header larger than " + std::to_string(kMaxHeaderBytes >> 10) + " KiB";
  }
  if (declaredContainers(raw, kMaxContainers) > kMaxContainers) {
    return "nested more than " + std::to_string(kMaxContainers) + " levels";
  }
  if (deepestAddressGroups(raw, kMaxAddressGroupDepth) > kMaxAddressGroupDepth) {
    return "address groups nested more than " + std::to_string(kMaxAddressGroupDepth) + " levels";
  }
  return std::nullopt;
}

// Whether bytes hold some text and nothing else: no control characters but
// line ends, tabs and form feeds, and something besides blanks.
bool isText(std::string_view raw) {
  bool something = false;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || byte == 0x7F)
      return false;
    if (byte > 0x20) something = true;
  }
  return something;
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
  ParsedMessage result = parseWithin(raw, nullptr);
  // Attachments that still view the caller's bytes get a copy of them to
  // keep, made only when there are such attachments.
  std::shared_ptr<const std::string> copy;
  for (ParsedAttachment& attachment : result.attachments) {
    AttachmentContent& content = attachment.content;
    if (content.owner || content.carried.data() == nullptr) continue;
    if (!copy) copy = std::make_shared<const std::string>(raw);
    const auto offset = static_cast<std::size_t>(content.carried.data() - raw.data());
    content.carried = std::string_view(*copy).substr(offset, content.carried.size());
    content.owner = copy;
  }
  if (copy) result.keptBytes = copy->size();
  return result;
}

}  // namespace trevasse::mailstore
