#pragma once

// The server's side of the IMAP conversation, as far as this program speaks
// it: framing the byte stream into whole responses (lines and the literals
// between them) and parsing each one into plain values. Everything a server
// sends passes through here first, so every size is capped before memory is
// spent on it, and anything outside the grammar ends in a ProtocolError that
// quotes the server's words, never in a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/MailParser.h"
#include "model/Model.h"

namespace trevasse::mailstore::imap {

struct ImapLimits {
  // One line of a response, without its literals. A UID SEARCH answer is one
  // line with every matching UID, so this bounds how many unread messages a
  // folder can list: about a million.
  std::size_t maxLineBytes = std::size_t{8} << 20;
  // One literal; a message is one literal, so this is the message cap.
  std::size_t maxLiteralBytes = kMaxMessageBytes;
  std::size_t maxLiteralsPerResponse = 8;
  // Untagged responses to one command beyond those it asked for.
  std::size_t maxUntaggedPerCommand = 10000;
  // Parentheses within parentheses, in FETCH items this program skips.
  int maxDepth = 8;
};

// What the server sent does not follow the grammar or exceeds a cap. The
// text says why and quotes the server's words (escaped and shortened).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A literal within the limit but larger than the caller expected, refused on
// its announcement like any other. The caller knows what it asked for, so it
// can tell whose fault that is; the stream stops in the middle of a
// response all the same.
class LiteralBeyondExpected : public ProtocolError {
 public:
  LiteralBeyondExpected(const std::string& what, std::uint64_t announced)
      : ProtocolError(what), announced_(announced) {}
  [[nodiscard]] std::uint64_t announced() const { return announced_; }

 private:
  std::uint64_t announced_;
};

enum class ResponseKind { Continuation, Untagged, Tagged };

// OK, NO, BAD, PREAUTH and BYE: the condition of a status response.
enum class Condition { None, Ok, No, Bad, Preauth, Bye };

// What an untagged response carries.
enum class UntaggedData {
  None,
  Status,
  Capability,
  Exists,
  Recent,
  Expunge,
  Fetch,
  Search,
  Flags,
  Enabled
};

// The bracketed code of a status response: "[UIDVALIDITY 3857529045]".
struct ResponseCode {
  std::string name;                     // upper case; empty when there is none
  std::optional<std::uint64_t> number;  // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
  std::vector<std::string> items;       // CAPABILITY and PERMANENTFLAGS
};

// What one FETCH response says about a message; only the items that came.
struct FetchData {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<model::TimePoint> internalDate;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  std::optional<std::uint64_t> modSeq;
  bool hasBody = false;             // BODY[] came, possibly as NIL
  std::optional<std::string> body;  // BODY[]; nothing for NIL
};

struct Response {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;  // of a tagged response
  UntaggedData data = UntaggedData::None;
  Condition condition = Condition::None;
  ResponseCode code;
  std::string text;                     // the human-readable rest, or a continuation's text
  std::uint32_t number = 0;             // EXISTS, RECENT, EXPUNGE
  std::vector<std::string> atoms;       // CAPABILITY, ENABLED, FLAGS
  std::vector<std::uint32_t> uids;      // SEARCH
  std::optional<std::uint64_t> modSeq;  // SEARCH ... (MODSEQ n)
  FetchData fetch;
};

// Cuts the byte stream into whole responses as they arrive. Memory stays
// within the caps: a line longer than maxLineBytes is refused as soon as that
// many bytes are buffered without its end, and a literal larger than the
// literal limit (or than the size expected) is refused on its announcement,
// before any of it is read.
class ResponseReader {
 public:
  explicit ResponseReader(ImapLimits limits = {});

  // The limit for literals from now on, at most limits.maxLiteralBytes; one
  // larger is a ProtocolError. With `expected`, one within the limit but
  // larger than that is a LiteralBeyondExpected.
  void setLiteralLimit(std::size_t bytes, std::optional<std::size_t> expected = std::nullopt);

  // Takes bytes from the wire. Throws ProtocolError when a cap is exceeded.
  void feed(std::string_view bytes);

  // The next whole response, or nothing while it is incomplete. Throws
  // ProtocolError for one that does not parse.
  std::optional<Response> next();

  // Whether bytes are buffered that belong to no response handed out.
  [[nodiscard]] bool holdsBytes() const { return buffer_.size() > start_; }

  void clear();

 private:
  void scan();

  ImapLimits limits_;
  std::size_t literalLimit_;
  std::optional<std::size_t> literalExpected_;
  std::string buffer_;
  std::size_t start_ = 0;      // where the current response begins
  std::size_t lineStart_ = 0;  // where its current line begins
  std::size_t scanned_ = 0;    // how far the current line has been searched for its end
  std::uint64_t literalLeft_ = 0;
  std::size_t literals_ = 0;
  std::optional<std::size_t> complete_;  // the end of a whole response waiting in the buffer
};

// Parses one whole response, its final CRLF included.
Response parseResponse(std::string_view bytes, const ImapLimits& limits = {});

// The server's words as an error text may quote them: control characters
// escaped, at most about 120 characters.
std::string quoteServer(std::string_view words);

}  // namespace trevasse::mailstore::imap
