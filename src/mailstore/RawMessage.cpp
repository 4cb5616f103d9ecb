#include "mailstore/RawMessage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mailstore/HeaderText.h"
#include "mailstore/MailParser.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace trevasse::mailstore
