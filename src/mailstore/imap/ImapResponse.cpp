/*
 * Turns the bytes an IMAP server sends into Response values in two stages. ResponseReader collects
 * what feed() brings, and scan() finds where a response ends, stepping over literals by their
 * announced size so that line breaks inside them do not count. next() then passes exactly that
 * stretch to parseResponse(), where a Cursor walks it once from left to right and the first byte
 * decides between continuation, untagged and tagged. The limits on lines and literals apply in the
 * first stage, the one on nesting in the second. Input outside the grammar throws ProtocolError
 * with a short quotation, and after a throw the reader must be cleared before it can serve another
 * stream.
 */
#include "mailstore/imap/ImapResponse.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/TextUtil.h"

namespace trevasse::mailstore::imap {

namespace {

constexpr std::size_t kQuotedBytes = 120;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// '[' counts as an atom character and ']' does not. fetchItemName() relies on the first to read
// "BODY[HEADER.FIELDS" as one word, and respCode() on the second to stop a name at its closing
// bracket. The backslash is left out too, so flag() takes it separately.
bool isAtomChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x1f || u >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
      return false;
    default:
      return true;
  }
}

// Changes ASCII letters alone and ignores the locale, so keywords compare the same on every
// system.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// The size a line announces for the literal that follows it ("... {123}" or
// the non-synchronising "{123+}"), or nothing when the line ends otherwise.
// An absurd count of digits reads as the largest size, so the cap refuses it.
std::optional<std::uint64_t> announcedLiteral(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  // Eighteen digits stay below 10^18, so the loop below cannot overflow 64 bits. Leading zeros
  // count as digits here.
  if (digits.size() > 18) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// Reads one response of the grammar subset this program uses. The bytes
// end in CRLF; the cursor works on what comes before it.
class Cursor {
 public:
  // The caller must pass at least the two bytes of the CRLF, or the subtraction wraps;
  // parseResponse() checks this first. The cursor owns neither the bytes nor the limits, so both
  // must outlive it.
  Cursor(std::string_view bytes, const ImapLimits& limits)
      : whole_(bytes), s_(bytes.substr(0, bytes.size() - 2)), limits_(limits) {}

  [[nodiscard]] bool atEnd() const { return i_ >= s_.size(); }
  // The '\0' returned at the end looks the same as a NUL byte sent by the server, which is why
  // expect() tests atEnd() as well.
  [[nodiscard]] char peek() const { return atEnd() ? '\0' : s_[i_]; }

  // The quotation starts at the beginning of the response, so in a long one the place of the
  // failure can lie beyond the excerpt.
  [[noreturn]] void fail(const std::string& why) const {
    throw ProtocolError(why + ": " + quoteServer(whole_));
  }

  void expect(char c, const char* what) {
    if (peek() != c || atEnd()) fail(std::string("expected ") + what);
    ++i_;
  }
  void space() { expect(' ', "a space"); }
  // Moves on only when the character matches, so after false the caller can try another form at
  // the same place.
  bool accept(char c) {
    if (atEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void end() {
    if (!atEnd()) fail("unexpected text at the end");
  }

  // Returns a view into the response bytes; what must outlast the buffer has to be copied.
  std::string_view atom() {
    std::size_t from = i_;
    while (!atEnd() && isAtomChar(s_[i_])) ++i_;
    if (i_ == from) fail("expected a word");
    return s_.substr(from, i_ - from);
  }

  std::uint64_t number64() {
    std::size_t from = i_;
    std::uint64_t value = 0;
    while (!atEnd() && isDigit(s_[i_])) {
      auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // Tests before multiplying, since a wrapped value could no longer be recognised. With
      // 1844674407370955161 read so far, a digit 5 gives exactly the 64-bit maximum and passes,
      // while a 6 lowers the bound to ...160 and is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        fail("a number too large");
      value = value * 10 + digit;
      ++i_;
    }
    if (i_ == from) fail("expected a number");
    return value;
  }

  std::uint32_t number32(bool nonZero) {
    std::uint64_t value = number64();
    if (value > std::numeric_limits<std::uint32_t>::max()) fail("a number too large");
    if (nonZero && value == 0) fail("a zero where a message number belongs");
    return static_cast<std::uint32_t>(value);
  }

  // A flag: "\Seen", "$Label", "Junk"; "\*" only where allowStar says so.
  std::string flag(bool allowStar) {
    std::size_t from = i_;
    // Where the star is not allowed, or something else follows the backslash, atom() reads the
    // rest; '*' is no atom character, so a stray "\*" fails there. The returned flag keeps its
    // backslash and the letter case the server used.
    if (accept('\\')) {
      if (allowStar && accept('*')) return "\\*";
    }
    atom();
    return std::string(s_.substr(from, i_ - from));
  }

  // "()" gives an empty list. Flags are separated by exactly one space, and a space before the
  // closing parenthesis is refused because flag() then finds no word.
  std::vector<std::string> flagList(bool allowStar) {
    std::vector<std::string> flags;
    expect('(', "'('");
    if (accept(')')) return flags;
    for (;;) {
      flags.push_back(flag(allowStar));
      if (accept(')')) return flags;
      space();
    }
  }

  std::string quoted() {
    expect('"', "'\"'");
    std::string out;
    for (;;) {
      if (atEnd()) fail("a quoted string without its end");
      char c = s_[i_++];
      if (c == '"') return out;
      // A backslash may stand only before a quote or another backslash, and is dropped from the
      // result: "a\"b" yields the three characters a, quote, b.
      if (c == '\\') {
        if (atEnd() || (s_[i_] != '"' && s_[i_] != '\\')) fail("a bad escape in a quoted string");
        c = s_[i_++];
      } else if (c == '\0' || c == '\r' || c == '\n') {
        fail("a control character in a quoted string");
      }
      out.push_back(c);
    }
  }

  std::string literal() {
    expect('{', "'{'");
    std::uint64_t size = number64();
    accept('+');
    expect('}', "'}'");
    if (i_ + 2 > s_.size() || s_[i_] != '\r' || s_[i_ + 1] != '\n')
      fail("a literal without its CRLF");
    i_ += 2;
    // Compares with the bytes that remain instead of adding size to i_, a sum that could wrap for
    // a huge size. The check above guarantees that i_ is within s_, so the subtraction cannot wrap
    // either.
    if (size > s_.size() - i_) fail("a literal longer than the response");
    std::string out(s_.substr(i_, static_cast<std::size_t>(size)));
    i_ += static_cast<std::size_t>(size);
    return out;
  }

  std::string string() { return peek() == '{' ? literal() : quoted(); }

  // NIL gives nothing, while "" and {0} give an empty string; callers can tell an absent value
  // from an empty one.
  std::optional<std::string> nstring() {
    if (peek() == '"' || peek() == '{') return string();
    if (upperCase(atom()) != "NIL") fail("expected a string or NIL");
    return std::nullopt;
  }

  // The human-readable text up to the end of the line.
  std::string text() {
    std::string_view rest = s_.substr(i_);
    // The length 3 is needed because the set begins with NUL: built from the bare C string, the
    // view would be empty and no character would be refused.
    if (rest.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
      fail("a control character in the text");
    }
    i_ = s_.size();
    return std::string(rest);
  }

  // resp-text: an optional bracketed code, then text.
  void respText(Response& response) {
    if (accept('[')) {
      respCode(response.code);
      expect(']', "']'");
      // A line may end right after the bracket, which leaves the text empty; anything that does
      // follow must begin with a space.
      if (atEnd()) return;
      space();
    }
    response.text = text();
  }

  // Leaves the cursor on the closing ']' in every branch, for respText() to check and step over. A
  // code without an argument, such as READ-ONLY, matches no branch and leaves just its name.
  void respCode(ResponseCode& code) {
    code.name = upperCase(atom());
    if (code.name == "CAPABILITY") {
      do {
        space();
        code.items.emplace_back(atom());
      } while (peek() == ' ');
    } else if (code.name == "PERMANENTFLAGS") {
      space();
      code.items = flagList(true);
    } else if (code.name == "UIDVALIDITY" || code.name == "UIDNEXT" || code.name == "UNSEEN") {
      space();
      code.number = number32(true);
    } else if (code.name == "HIGHESTMODSEQ") {
      space();
      code.number = number64();
    } else if (accept(' ')) {
      // Codes this program has no use for carry free text up to the ']'.
      std::size_t close = s_.find(']', i_);
      // An empty value after the space is refused along with a missing bracket.
      if (close == std::string_view::npos || close == i_) fail("a response code without its ']'");
      std::string_view value = s_.substr(i_, close - i_);
      if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
        fail("a control character in a response code");
      }
      i_ = close;
    }
  }

  // "17-Jul-1996 02:44:25 -0700" in quotes.
  model::TimePoint dateTime() {
    std::string value = quoted();
    static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
    // The layout has fixed columns, 26 characters in all, so checking the length and the
    // separators first lets the code below index without further bounds checks.
    if (value.size() != 26 || value[2] != '-' || value[6] != '-' || value[11] != ' ' ||
        value[14] != ':' || value[17] != ':' || value[20] != ' ' ||
        (value[21] != '+' && value[21] != '-')) {
      fail("a bad date");
    }
    // With leadingBlank the first place may be a space, as in " 7-Jul-1996", and counts as zero.
    auto digits = [&](std::size_t at, std::size_t count, bool leadingBlank = false) {
      int n = 0;
      for (std::size_t k = 0; k < count; ++k) {
        char c = value[at + k];
        if (k == 0 && leadingBlank && c == ' ') continue;
        if (!isDigit(c)) fail("a bad date");
        n = n * 10 + (c - '0');
      }
      return n;
    };
    int dayOfMonth = digits(0, 2, true);
    // A match must start on a multiple of three, or "ANF", found at 1 across JAN and FEB, would
    // pass for a month. "JUL" is found at 18, and 18 / 3 + 1 gives 7.
    std::size_t monthAt = kMonths.find(upperCase(value.substr(3, 3)));
    if (monthAt == std::string_view::npos || monthAt % 3 != 0) fail("a bad date");
    int yearNumber = digits(7, 4);
    int hour = digits(12, 2), minute = digits(15, 2), second = digits(18, 2);
    int zoneHours = digits(22, 2), zoneMinutes = digits(24, 2);
    using namespace std::chrono;
    // Building the date checks nothing: 31 February is held as it stands until ok() below refuses
    // it. A second of 60 is let through for leap seconds and counts as the start of the next
    // minute.
    year_month_day date{year{yearNumber}, month{static_cast<unsigned>(monthAt / 3 + 1)},
                        day{static_cast<unsigned>(dayOfMonth)}};
    // The clock counts nanoseconds in 64 bits, which ends in the year 2262;
    // a delivery time far outside the station's lifetime is a bad date.
    if (!date.ok() || yearNumber < 1900 || yearNumber > 2200 || hour > 23 || minute > 59 ||
        second > 60 || zoneMinutes > 59) {
      fail("a bad date");
    }
    // The zone is how far local time runs ahead of UTC, so it is subtracted. For 02:44:25 -0700
    // the offset is -420 minutes, and the result is 09:44:25 UTC.
    minutes offset{zoneHours * 60 + zoneMinutes};
    if (value[21] == '-') offset = -offset;
    return time_point_cast<system_clock::duration>(sys_days{date} + hours{hour} + minutes{minute} +
                                                   seconds{second} - offset);
  }

  // A FETCH item this program did not ask for: its value is stepped over,
  // with the nesting of parentheses capped.
  void skipValue(int depth) {
    // The outermost value has depth 0, so maxDepth lists may be open inside one another and the
    // next is refused. The cap bounds the recursion, whose depth the server would otherwise
    // choose.
    char c = peek();
    if (c == '(') {
      if (depth >= limits_.maxDepth) fail("parentheses nested too deep");
      ++i_;
      if (accept(')')) return;
      for (;;) {
        skipValue(depth + 1);
        if (accept(')')) return;
        space();
      }
    }
    // Strings are read in full and discarded, since parentheses inside them must not count as
    // structure.
    if (c == '"' || c == '{') {
      string();
      return;
    }
    accept('\\');
    atom();
  }

  // The name of a FETCH item, with its section and partial range:
  // "BODY[]", "BODY[HEADER.FIELDS (FROM)]<0>".
  std::string fetchItemName() {
    // For "BODY[]" atom() stops before the ']', which is then searched for. The partial range
    // stays in the name, so "BODY[]<0>" does not match "BODY[]" in fetchItems() and is stepped
    // over, and a fragment is not taken for the whole message.
    std::size_t from = i_;
    std::string_view name = atom();
    if (name.find('[') != std::string_view::npos) {
      std::size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) fail("a section without its ']'");
      i_ = close + 1;
      if (accept('<')) {
        number64();
        expect('>', "'>'");
      }
    }
    return upperCase(s_.substr(from, i_ - from));
  }

  // Items may come in any order, and one that is repeated overwrites the earlier value. An empty
  // list is refused, because fetchItemName() needs a word.
  void fetchItems(FetchData& fetch) {
    expect('(', "'('");
    for (;;) {
      std::string name = fetchItemName();
      space();
      if (name == "UID") {
        fetch.uid = number32(true);
      } else if (name == "FLAGS") {
        fetch.flags = flagList(false);
      } else if (name == "INTERNALDATE") {
        fetch.internalDate = dateTime();
      } else if (name == "RFC822.SIZE") {
        fetch.size = number64();
      } else if (name == "BODY[]") {
        // Tells "BODY[] NIL", where body stays without a value, from a response that has no BODY[]
        // item at all.
        fetch.hasBody = true;
        fetch.body = nstring();
      } else if (name == "MODSEQ") {
        expect('(', "'('");
        fetch.modSeq = number64();
        expect(')', "')'");
      } else {
        skipValue(0);
      }
      if (accept(')')) return;
      space();
    }
  }

  // Unlike an atom, a tag may hold ']' but not '+', the character that opens a continuation line.
  std::string_view tag() {
    std::size_t from = i_;
    while (!atEnd() && (isAtomChar(s_[i_]) || s_[i_] == ']') && s_[i_] != '+') ++i_;
    if (i_ == from) fail("expected a tag");
    return s_.substr(from, i_ - from);
  }

 private:
  std::string_view whole_;
  std::string_view s_;
  std::size_t i_ = 0;
  const ImapLimits& limits_;
};

// Expects the word in upper case. None means that it is no condition, which parseUntagged() uses
// to go on to the other kinds of data.
Condition conditionOf(const std::string& word) {
  if (word == "OK") return Condition::Ok;
  if (word == "NO") return Condition::No;
  if (word == "BAD") return Condition::Bad;
  if (word == "PREAUTH") return Condition::Preauth;
  if (word == "BYE") return Condition::Bye;
  return Condition::None;
}

void parseUntagged(Cursor& in, Response& response) {
  if (isDigit(in.peek())) {
    // Zero is allowed at first because "* 0 EXISTS" describes an empty folder; for EXPUNGE and
    // FETCH, where the number names a message, it is refused below.
    std::uint32_t number = in.number32(false);
    in.space();
    std::string word = upperCase(in.atom());
    response.number = number;
    if (word == "EXISTS") {
      response.data = UntaggedData::Exists;
    } else if (word == "RECENT") {
      response.data = UntaggedData::Recent;
    } else if (word == "EXPUNGE" || word == "FETCH") {
      if (number == 0) in.fail("a zero where a message number belongs");
      if (word == "EXPUNGE") {
        response.data = UntaggedData::Expunge;
      } else {
        response.data = UntaggedData::Fetch;
        response.fetch.sequence = number;
        in.space();
        in.fetchItems(response.fetch);
      }
    } else {
      in.fail("an untagged response this program does not know");
    }
    in.end();
    return;
  }
  std::string word = upperCase(in.atom());
  Condition condition = conditionOf(word);
  if (condition != Condition::None) {
    response.data = UntaggedData::Status;
    response.condition = condition;
    if (in.accept(' ')) in.respText(response);
    in.end();
  } else if (word == "CAPABILITY" || word == "ENABLED") {
    response.data = word == "CAPABILITY" ? UntaggedData::Capability : UntaggedData::Enabled;
    while (in.accept(' ')) {
      // A trailing space after the last word is tolerated here and in SEARCH. A search that finds
      // nothing has no numbers and leaves uids empty.
      if (in.atEnd()) break;
      response.atoms.emplace_back(in.atom());
    }
    in.end();
  } else if (word == "SEARCH") {
    response.data = UntaggedData::Search;
    while (in.accept(' ')) {
      if (in.atEnd()) break;
      // The MODSEQ group must come last: "* SEARCH 2 5 (MODSEQ 917)" gives the UIDs 2 and 5 and
      // modSeq 917, and anything after the parenthesis fails in end().
      if (in.accept('(')) {
        if (upperCase(in.atom()) != "MODSEQ") in.fail("expected MODSEQ");
        in.space();
        response.modSeq = in.number64();
        in.expect(')', "')'");
        break;
      }
      response.uids.push_back(in.number32(true));
    }
    in.end();
  } else if (word == "FLAGS") {
    response.data = UntaggedData::Flags;
    in.space();
    response.atoms = in.flagList(false);
    in.end();
  } else {
    in.fail("an untagged response this program does not know");
  }
}

}  // namespace

std::string quoteServer(std::string_view words) {
  // The cut is made before escaping, so the limit counts bytes of the server and not the length of
  // the result.
  bool cut = words.size() > kQuotedBytes;
  std::string text = "\"" + platform::escapeForLog(words.substr(0, kQuotedBytes));
  return text + (cut ? "...\"" : "\"");
}

Response parseResponse(std::string_view bytes, const ImapLimits& limits) {
  if (bytes.size() < 2 || bytes.substr(bytes.size() - 2) != "\r\n") {
    throw ProtocolError("a response without its CRLF: " + quoteServer(bytes));
  }
  Cursor in(bytes, limits);
  Response response;
  if (in.accept('+')) {
    response.kind = ResponseKind::Continuation;
    if (in.accept(' ')) response.text = in.text();
    in.end();
  } else if (in.accept('*')) {
    response.kind = ResponseKind::Untagged;
    in.space();
    parseUntagged(in, response);
  } else {
    response.kind = ResponseKind::Tagged;
    response.tag = std::string(in.tag());
    in.space();
    // conditionOf() also knows PREAUTH and BYE, which are valid only in untagged responses, hence
    // the narrower test that follows.
    response.condition = conditionOf(upperCase(in.atom()));
    if (response.condition != Condition::Ok && response.condition != Condition::No &&
        response.condition != Condition::Bad) {
      in.fail("a tagged response that is neither OK, NO nor BAD");
    }
    if (in.accept(' ')) in.respText(response);
    in.end();
  }
  return response;
}

ResponseReader::ResponseReader(ImapLimits limits)
    : limits_(limits), literalLimit_(limits.maxLiteralBytes) {}

void ResponseReader::setLiteralLimit(std::size_t bytes, std::optional<std::size_t> expected) {
  // A caller can lower the limit for a command but not raise it above the configured one. Both
  // values stay in force until the next call, clear() included, and must be set before the answer
  // is fed, since scan() checks a literal as soon as its announcement is complete.
  literalLimit_ = std::min(bytes, limits_.maxLiteralBytes);
  literalExpected_ = expected;
}

void ResponseReader::clear() {
  // Swapping with an empty string releases the memory, where clear() would normally keep the
  // capacity.
  std::string().swap(buffer_);
  start_ = lineStart_ = scanned_ = 0;
  literalLeft_ = 0;
  literals_ = 0;
  complete_.reset();
}

void ResponseReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  scan();
}

// Picks up where the last call stopped, so bytes may arrive in pieces of any size. start_ marks
// the response, lineStart_ the current stretch of text and scanned_ what has been looked at; as
// offsets they survive a reallocation of the buffer. For "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" the
// first line ends at 23, the literal is stepped over to 28, and the line end after ")" completes
// the response at 31. The loop stops there, leaving later responses for next().
void ResponseReader::scan() {
  while (!complete_) {
    if (literalLeft_ > 0) {
      std::uint64_t take = std::min<std::uint64_t>(buffer_.size() - scanned_, literalLeft_);
      scanned_ += static_cast<std::size_t>(take);
      literalLeft_ -= take;
      if (literalLeft_ > 0) return;
      lineStart_ = scanned_;
    }
    std::size_t lf = buffer_.find('\n', scanned_);
    std::size_t lineEnd = lf == std::string::npos ? buffer_.size() : lf;
    // An unfinished line is measured as well, so a server that sends no line end cannot make the
    // buffer grow without bound.
    if (lineEnd - lineStart_ > limits_.maxLineBytes) {
      throw ProtocolError(
          "a line longer than " + std::to_string(limits_.maxLineBytes) +
          " bytes: " + quoteServer(std::string_view(buffer_).substr(lineStart_, kQuotedBytes + 1)));
    }
    if (lf == std::string::npos) {
      // The bytes so far hold no line end, so the next search begins with the new ones.
      scanned_ = buffer_.size();
      return;
    }
    std::string_view line = std::string_view(buffer_).substr(lineStart_, lf - lineStart_);
    if (line.empty() || line.back() != '\r') {
      throw ProtocolError("a line that does not end in CRLF: " + quoteServer(line));
    }
    line.remove_suffix(1);
    scanned_ = lf + 1;
    std::optional<std::uint64_t> literal = announcedLiteral(line);
    if (!literal) {
      complete_ = scanned_;
      return;
    }
    // Refused on its announcement: not a byte of an oversized literal is
    // read, and the caller drops the connection.
    if (*literal > literalLimit_) {
      throw ProtocolError("the server announces " +
                          (*literal == std::numeric_limits<std::uint64_t>::max()
                               ? std::string("an endless literal")
                               : "a literal of " + std::to_string(*literal) + " bytes") +
                          ", more than the limit of " + std::to_string(literalLimit_) + ": " +
                          quoteServer(std::string_view(buffer_).substr(start_, lf - start_)));
    }
    // Comes after the fixed limit, so a literal beyond both is reported as a ProtocolError over
    // the limit. The separate exception type carries the announced size to the caller.
    if (literalExpected_ && *literal > *literalExpected_) {
      throw LiteralBeyondExpected(
          "the server announces a literal of " + std::to_string(*literal) +
              " bytes, more than the " + std::to_string(*literalExpected_) +
              " expected: " + quoteServer(std::string_view(buffer_).substr(start_, lf - start_)),
          *literal);
    }
    // The count covers the whole response and starts again in next(). Exactly the maximum is still
    // accepted.
    if (++literals_ > limits_.maxLiteralsPerResponse) {
      throw ProtocolError(
          "a response with more than " + std::to_string(limits_.maxLiteralsPerResponse) +
          " literals: " + quoteServer(std::string_view(buffer_).substr(start_, lf - start_)));
    }
    literalLeft_ = *literal;
    // Needed for "{0}": with literalLeft_ at zero the branch at the top of the loop is skipped,
    // and the text after the literal would be measured together with the line that announced it.
    lineStart_ = scanned_;
  }
}

std::optional<Response> ResponseReader::next() {
  // feed() stops at the first complete response, so any that arrived with it are found here, one
  // per call. The caller repeats next() until it returns nothing before waiting for more bytes.
  scan();
  if (!complete_) return std::nullopt;
  std::size_t end = *complete_;
  // Parsed before the buffer is trimmed, because the cursor works on views into it. If parsing
  // throws, complete_ stays set and another call would meet the same bytes again.
  Response response =
      parseResponse(std::string_view(buffer_).substr(start_, end - start_), limits_);
  complete_.reset();
  literals_ = 0;
  start_ = lineStart_ = scanned_ = end;
  if (start_ == buffer_.size()) {
    // A message's literal leaves a buffer of its size behind; it is given
    // back rather than kept for the life of the connection.
    if (buffer_.capacity() > (std::size_t{1} << 20)) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    start_ = lineStart_ = scanned_ = 0;
  } else if (start_ > (std::size_t{1} << 16)) {
    // Consumed bytes are cut off once they exceed 64 KiB; below that they stay, which avoids
    // moving the remainder after each small response. complete_ is already reset, so the three
    // offsets are all that must shift.
    buffer_.erase(0, start_);
    lineStart_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  return response;
}

}  // namespace trevasse::mailstore::imap
