#include "mailstore/imap/ImapConnection.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "mailstore/imap/CertificateVerifier.h"
#include "mailstore/imap/FolderName.h"
#include "mailstore/imap/Secret.h"
#include "model/MessagingError.h"
#include "oauth/AccessTokens.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::imap {

// The connection is unusable (the peer is gone, a deadline passed, or the
// answer left the grammar, which leaves the stream in an unknown state); it
// has been dropped already. Only run() sees this: it decides between one
// more try on a fresh connection and a MessagingError.
class ImapConnection::Broken : public std::exception {
 public:
  Broken(std::string text, bool retryable,
         std::optional<std::uint64_t> unexpectedLiteral = std::nullopt)
      : text_(std::move(text)), retryable_(retryable), unexpectedLiteral_(unexpectedLiteral) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  [[nodiscard]] bool retryable() const { return retryable_; }
  // The size the server announced for a literal larger than the command
  // expected, when that is what broke the connection.
  [[nodiscard]] std::optional<std::uint64_t> unexpectedLiteral() const {
    return unexpectedLiteral_;
  }

 private:
  std::string text_;
  bool retryable_;
  std::optional<std::uint64_t> unexpectedLiteral_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Literals in answers other than a message body are small (none of the
// commands used here asks for one); a large one is a server gone astray.
constexpr std::size_t kSmallLiteral = 64 * 1024;

// A message body may come a little larger than the RFC822.SIZE the server
// gave for it (servers count line ends and headers they add differently),
// by an eighth of the size and this much besides.
constexpr std::uint64_t kBodyMargin = 64 * 1024;

// A UID set on one command line stays below the line lengths servers accept
// (Dovecot's is 64 KiB); a longer one is split into several commands.
constexpr std::size_t kMaxSetLength = 8000;

// LOGOUT on close is a courtesy; a server that does not answer quickly is
// left without it.
constexpr std::chrono::milliseconds kLogoutWait{2000};

std::string seconds(std::chrono::milliseconds wait) {
  char text[32];
  if (wait.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(wait.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
  }
  return text;
}

bool hasSeen(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
    return platform::equalsIgnoringCase(f, "\\Seen");
  });
}

// Whether an untagged response may tell of a message to scan: an arrival, or
// a message that lost its \Seen. Flags that hold \Seen are no news: most
// often they are the station's own marking, seen from the second connection.
bool tellsOfUnread(const Response& response) {
  switch (response.data) {
    case UntaggedData::Exists:
    case UntaggedData::Recent:
      return true;
    case UntaggedData::Fetch:
      return !response.fetch.flags || !hasSeen(*response.fetch.flags);
    default:
      return false;
  }
}

// A string argument in quotes; the URL parser has kept control characters
// out of user and folder names, so quoting always works.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool quotable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

void base64(std::string_view in, Secret& out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    const char group[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63],
                           kDigits[v & 63]};
    out.append(std::string_view(group, 4));
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    const char group[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63],
                           i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=', '='};
    out.append(std::string_view(group, 4));
  }
}

// UIDs (sorted) as IMAP sets of ranges, each short enough for one command.
std::vector<std::pair<std::string, std::size_t>> uidSets(const std::vector<std::uint32_t>& uids) {
  std::vector<std::pair<std::string, std::size_t>> sets;
  std::string set;
  std::size_t count = 0;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    std::string range = std::to_string(uids[i]);
    if (j > i) range += ":" + std::to_string(uids[j]);
    if (!set.empty() && set.size() + range.size() + 1 > kMaxSetLength) {
      sets.emplace_back(std::move(set), count);
      set.clear();
      count = 0;
    }
    if (!set.empty()) set += ',';
    set += range;
    count += j - i + 1;
    i = j + 1;
  }
  if (!set.empty()) sets.emplace_back(std::move(set), count);
  return sets;
}

}  // namespace

template <typename Operation>
auto ImapConnection::run(Operation&& operation) {
  // Only a connection that was already open can have gone stale between two
  // calls; one made just now that fails has told all there is to know.
  bool stale = isOpen();
  for (;;) {
    try {
      if (!isOpen()) connect();
      return operation();
    } catch (const Broken& lost) {
      if (!stale || !lost.retryable()) throw model::MessagingError(lost.what());
      stale = false;
    }
  }
}

ImapConnection::ImapConnection(ImapOptions options)
    : options_(std::move(options)), reader_(options_.limits) {
  if (options_.timeout < std::chrono::milliseconds(10))
    options_.timeout = std::chrono::milliseconds(10);
}

ImapConnection::~ImapConnection() { close(); }

bool ImapConnection::isOpen() const { return open_; }

void ImapConnection::open() {
  run([] { return 0; });
}

std::string ImapConnection::prefix() const {
  return "imap: " + platform::escapeForLog(options_.url.account()) + ": ";
}

Deadline ImapConnection::deadline() const {
  return {Clock::now() + options_.timeout, &options_.shutdownRequested, options_.stopDescriptor};
}

void ImapConnection::close() {
  if (open_) {
    try {
      Deadline until{Clock::now() + std::min(options_.timeout, kLogoutWait),
                     &options_.shutdownRequested, options_.stopDescriptor};
      std::string tag = "T" + std::to_string(++nextTag_);
      socket_.writeAll(tag + " LOGOUT\r\n", until);
      for (;;) {
        std::optional<Response> response = reader_.next();
        if (response && response->kind == ResponseKind::Tagged && response->tag == tag) break;
        if (response) continue;
        char buffer[4096];
        reader_.feed(std::string_view(buffer, socket_.readSome(buffer, sizeof buffer, until)));
      }
    } catch (const std::exception&) {
      // The server went away or took too long: leaving is all that is left.
    }
  }
  drop();
}

void ImapConnection::drop() {
  socket_.close();
  reader_.clear();
  open_ = false;
  uidValidity_ = 0;
  capabilities_.clear();
  permanentFlags_.clear();
  permanentFlagsKnown_ = false;
  readOnly_ = false;
  condStore_ = false;
  changed_ = true;
  highestModSeq_.reset();
  bye_.clear();
}

void ImapConnection::broken(const std::string& what, const std::string& why, bool retryable) {
  drop();
  throw Broken(prefix() + what + ": " + why, retryable);
}

void ImapConnection::notUnderstood(const std::string& what, const ProtocolError& error) {
  const auto* unexpected = dynamic_cast<const LiteralBeyondExpected*>(&error);
  drop();
  throw Broken(prefix() + what + ": " +
                   scrub(std::string("the server's answer is not understood: ") + error.what()),
               false,
               unexpected != nullptr ? std::optional(unexpected->announced()) : std::nullopt);
}

std::string ImapConnection::scrub(std::string text) const {
  for (const Secret* secret : {password_.get(), token_.get()}) {
    if (secret == nullptr || secret->size() == 0) continue;
    const std::string_view bytes = secret->view();
    for (std::size_t at = text.find(bytes); at != std::string::npos; at = text.find(bytes, at)) {
      text.replace(at, bytes.size(), "***");
    }
  }
  return text;
}

Response ImapConnection::readResponse(const std::string& what, const Deadline& until) {
  return *nextResponse(what, until, false);
}

std::optional<Response> ImapConnection::nextResponse(const std::string& what, const Deadline& until,
                                                     bool quietEnds) {
  for (;;) {
    try {
      if (std::optional<Response> response = reader_.next()) return std::move(*response);
    } catch (const ProtocolError& error) {
      notUnderstood(what, error);
    }
    char buffer[65536];
    std::size_t n = 0;
    try {
      n = socket_.readSome(buffer, sizeof buffer, until);
    } catch (const TransportError& error) {
      switch (error.kind()) {
        case TransportError::Kind::Closed:
          if (!bye_.empty()) {
            broken(what, scrub("the server ended the session: " + quoteServer(bye_)), false);
          }
          broken(what, "the connection was lost", answerBytes_ == 0);
        case TransportError::Kind::Timeout:
          if (quietEnds) return std::nullopt;
          broken(what,
                 (answerBytes_ == 0 ? "no answer within " : "the answer did not complete within ") +
                     seconds(options_.timeout),
                 false);
        default:
          broken(what, error.what(), false);
      }
    }
    answerBytes_ += n;
    try {
      reader_.feed(std::string_view(buffer, n));
    } catch (const ProtocolError& error) {
      notUnderstood(what, error);
    }
  }
}

std::string ImapConnection::nextTag() { return "T" + std::to_string(++nextTag_); }

void ImapConnection::write(const std::string& what, std::string_view bytes, const Deadline& until) {
  answerBytes_ = 0;
  try {
    socket_.writeAll(bytes, until);
  } catch (const TransportError& error) {
    if (error.kind() == TransportError::Kind::Closed) broken(what, "the connection was lost", true);
    if (error.kind() == TransportError::Kind::Timeout) {
      broken(what, "the server took no data within " + seconds(options_.timeout), false);
    }
    broken(what, error.what(), false);
  }
}

void ImapConnection::takeCode(const Response& response) {
  const ResponseCode& code = response.code;
  if (code.name.empty()) return;
  if (code.name == "CAPABILITY") {
    capabilities_ = code.items;
  } else if (code.name == "PERMANENTFLAGS") {
    permanentFlags_ = code.items;
    permanentFlagsKnown_ = true;
  } else if (code.name == "UIDVALIDITY") {
    if (uidValidity_ != 0 && uidValidity_ != *code.number) changed_ = true;
    uidValidity_ = static_cast<std::uint32_t>(*code.number);
  } else if (code.name == "HIGHESTMODSEQ") {
    if (highestModSeq_ != code.number) changed_ = true;
    highestModSeq_ = code.number;
  } else if (code.name == "NOMODSEQ") {
    condStore_ = false;
  } else if (code.name == "READ-ONLY") {
    readOnly_ = true;
  } else if (code.name == "READ-WRITE") {
    readOnly_ = false;
  } else if (code.name == "ALERT") {
    // The server wants a person to read this; the log is where one looks.
    platform::logLine(prefix() + "the server says: " + scrub(response.text));
  }
}

void ImapConnection::takeUnsolicited(const Response& response) {
  switch (response.data) {
    case UntaggedData::Exists:
    case UntaggedData::Expunge:
      changed_ = true;
      break;
    case UntaggedData::Fetch:
      // Flags changed by someone else, with CONDSTORE also the new MODSEQ.
      changed_ = true;
      if (response.fetch.modSeq && (!highestModSeq_ || *response.fetch.modSeq > *highestModSeq_)) {
        highestModSeq_ = response.fetch.modSeq;
      }
      noteFlags(response.fetch);
      break;
    case UntaggedData::Capability:
      capabilities_ = response.atoms;
      break;
    default:
      break;
  }
}

Response ImapConnection::await(const std::string& what, const std::string& tag,
                               const Deadline& until, const Handler& handler,
                               std::size_t expected) {
  return *awaitQuietly(what, tag, until, handler, expected, {});
}

std::optional<Response> ImapConnection::awaitQuietly(const std::string& what,
                                                     const std::string& tag, Deadline until,
                                                     const Handler& handler, std::size_t expected,
                                                     const std::function<void(Deadline&)>& heard) {
  std::size_t untagged = 0;
  for (;;) {
    std::optional<Response> next = nextResponse(what, until, static_cast<bool>(heard));
    if (!next) return std::nullopt;
    Response& response = *next;
    if (heard) heard(until);
    if (response.kind == ResponseKind::Tagged) {
      if (response.tag != tag) {
        broken(what, "an answer to a command never sent: " + quoteServer(response.tag), false);
      }
      takeCode(response);
      return response;
    }
    if (response.kind == ResponseKind::Continuation) return response;
    if (++untagged > options_.limits.maxUntaggedPerCommand + expected) {
      broken(what,
             "the server sent more than " +
                 std::to_string(options_.limits.maxUntaggedPerCommand + expected) +
                 " untagged responses",
             false);
    }
    if (response.data == UntaggedData::Status) {
      // The server is about to close; its words explain the close.
      if (response.condition == Condition::Bye)
        bye_ = response.text.empty() ? "BYE" : response.text;
      takeCode(response);
      continue;
    }
    if (handler && handler(response)) continue;
    takeUnsolicited(response);
  }
}

Response ImapConnection::command(const std::string& what, const std::string& line,
                                 const Handler& handler, std::size_t expected) {
  Deadline until = deadline();
  std::string tag = nextTag();
  write(what, tag + " " + line + "\r\n", until);
  Response answer = await(what, tag, until, handler, expected);
  if (answer.kind == ResponseKind::Continuation) {
    broken(what, "the server asks for more where nothing more belongs", false);
  }
  return answer;
}

void ImapConnection::requireOk(const std::string& what, const Response& answer, bool permanent) {
  if (answer.condition == Condition::Ok) return;
  throw model::MessagingError(
      prefix() + what + ": " +
          (answer.text.empty() ? std::string("refused by the server")
                               : scrub(platform::escapeForLog(answer.text))),
      permanent);
}

bool ImapConnection::has(std::string_view capability) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(), [&](const std::string& c) {
    return platform::equalsIgnoringCase(c, capability);
  });
}

void ImapConnection::connect() {
  drop();
  try {
    if (!verifier_) verifier_ = std::make_unique<CertificateVerifier>(options_.caFile);
    reader_.setLiteralLimit(kSmallLiteral);
    try {
      socket_.connect(options_.url.host, options_.url.port, deadline());
    } catch (const TransportError& error) {
      std::string why = error.what();
      if (error.kind() == TransportError::Kind::Timeout) {
        why = "cannot connect: no answer within " + seconds(options_.timeout);
      }
      throw model::MessagingError(prefix() + why);
    }
    if (options_.url.transport == Transport::ImplicitTls) secure();
    greeting();
    if (options_.url.transport == Transport::StartTls) startTls();
    if (!preauthenticated_) login();
    select();
    open_ = true;
    ++sessionsOpened_;
  } catch (const Broken& lost) {
    drop();
    throw model::MessagingError(lost.what());
  } catch (const model::LogonRefused&) {
    drop();
    throw;
  } catch (const model::MessagingError& error) {
    drop();
    // What fails for good on the way in (a refused password or certificate,
    // an expired sign-in, no STARTTLS) is a refusal of the station, whether
    // at the first log-on or on a reconnection in the middle of a scan.
    if (error.permanent()) throw model::LogonRefused(error.what());
    throw;
  } catch (...) {
    drop();
    throw;
  }
}

void ImapConnection::secure() {
  try {
    socket_.startTls(options_.url.host, deadline());
  } catch (const TransportError& error) {
    std::string why = error.what();
    if (error.kind() == TransportError::Kind::Timeout) {
      why = "TLS handshake: no answer within " + seconds(options_.timeout);
    }
    throw model::MessagingError(prefix() + why);
  }
  verifier_->verify(socket_.peerCertificates(), options_.url.host,
                    platform::escapeForLog(options_.url.account()));
}

void ImapConnection::greeting() {
  preauthenticated_ = false;
  answerBytes_ = 0;
  Response hello = readResponse("greeting", deadline());
  if (hello.kind != ResponseKind::Untagged || hello.data != UntaggedData::Status ||
      (hello.condition != Condition::Ok && hello.condition != Condition::Preauth &&
       hello.condition != Condition::Bye)) {
    broken("greeting", "the server does not greet with OK, PREAUTH or BYE", false);
  }
  if (hello.condition == Condition::Bye) {
    throw model::MessagingError(
        prefix() + "greeting: the server refuses the session: " + quoteServer(hello.text));
  }
  takeCode(hello);
  preauthenticated_ = hello.condition == Condition::Preauth;
}

void ImapConnection::refreshCapabilities() {
  capabilities_.clear();
  requireOk("CAPABILITY", command("CAPABILITY", "CAPABILITY"));
}

void ImapConnection::startTls() {
  if (capabilities_.empty()) refreshCapabilities();
  if (!has("STARTTLS")) {
    if (isLoopbackLiteral(options_.url.host)) return;
    throw model::MessagingError(prefix() +
                                    "the server offers no STARTTLS, and plain IMAP is allowed only "
                                    "on a loopback address",
                                true);
  }
  requireOk("STARTTLS", command("STARTTLS", "STARTTLS"), true);
  // Anything that arrived after the server's "OK" and before the handshake
  // came unprotected; taking it as if it came through TLS would let whoever
  // sits on the wire put words into the server's mouth.
  if (reader_.holdsBytes()) {
    throw model::MessagingError(prefix() + "STARTTLS: the server sent data ahead of the handshake",
                                true);
  }
  secure();
  // What the server said it can do before TLS may have been forged.
  refreshCapabilities();
}

void ImapConnection::login() {
  if (capabilities_.empty()) refreshCapabilities();
  if (options_.tokens) {
    logInWithToken();
    return;
  }
  const std::string& user = options_.url.user;
  // The password is read for this log-in alone and forgotten once it ends.
  {
    std::string read = options_.password ? options_.password() : std::string();
    password_ = std::make_unique<Secret>(read.size());
    password_->append(read);
    wipe(read.data(), read.size());
  }
  struct Forget {
    std::unique_ptr<Secret>& secret;
    ~Forget() { secret.reset(); }
  } forgetOnReturn{password_};
  std::string_view password = password_->view();
  Deadline until = deadline();
  std::string tag = nextTag();
  Response answer;
  if (has("AUTH=PLAIN") && has("SASL-IR")) {
    // One round, and no quoting rules for the password to trip over.
    Secret credentials(user.size() + password.size() + 2);
    credentials.append('\0');
    credentials.append(user);
    credentials.append('\0');
    credentials.append(password);
    Secret line(tag.size() + 40 + credentials.size() * 4 / 3);
    line.append(tag);
    line.append(" AUTHENTICATE PLAIN ");
    base64(credentials.view(), line);
    line.append("\r\n");
    write("log-in", line.view(), until);
    answer = await("log-in", tag, until, {});
    if (answer.kind == ResponseKind::Continuation) {
      // A server that wants something else than the initial answer gets
      // the cancel, and the log-in counts as refused.
      write("log-in", "*\r\n", until);
      answer = await("log-in", tag, until, {});
    }
  } else {
    if (has("LOGINDISABLED")) {
      throw model::MessagingError(prefix() + "log-in refused: the server allows no log-in here",
                                  true);
    }
    Secret line(tag.size() + user.size() * 2 + password.size() * 2 + 64);
    line.append(tag);
    line.append(" LOGIN ");
    line.append(quoted(user));
    line.append(' ');
    bool literal = !quotable(password);
    if (!literal) {
      line.append('"');
      for (char c : password) {
        if (c == '"' || c == '\\') line.append('\\');
        line.append(c);
      }
      line.append("\"\r\n");
      write("log-in", line.view(), until);
      answer = await("log-in", tag, until, {});
    } else {
      // A password with bytes a quoted string cannot hold goes as a literal.
      bool synchronising = !has("LITERAL+");
      line.append("{" + std::to_string(password.size()) + (synchronising ? "}\r\n" : "+}\r\n"));
      write("log-in", line.view(), until);
      bool goOn = true;
      if (synchronising) {
        answer = await("log-in", tag, until, {});
        goOn = answer.kind == ResponseKind::Continuation;
      }
      if (goOn) {
        Secret rest(password.size() + 2);
        rest.append(password);
        rest.append("\r\n");
        write("log-in", rest.view(), until);
        answer = await("log-in", tag, until, {});
      }
    }
  }
  if (answer.kind == ResponseKind::Continuation) {
    broken("log-in", "the server asks for more where nothing more belongs", false);
  }
  if (answer.condition != Condition::Ok) logInRefused(answer, "wrong user name or password");
  // The capabilities change with the log-in; Dovecot tells them in its OK.
  if (answer.code.name != "CAPABILITY") refreshCapabilities();
}

void ImapConnection::logInRefused(const Response& answer, const char* silentReason) const {
  throw model::MessagingError(
      prefix() + "log-in refused: " +
          (answer.text.empty() ? std::string(silentReason)
                               : scrub(platform::escapeForLog(answer.text))),
      true);
}

void ImapConnection::logInWithToken() {
  std::string token;
  // However the log-in ends, the plain copy of the token goes.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text.data(), text.size()); }
  } wipeOnReturn{token};
  if (base::Outcome got = options_.tokens->current(token); got.failed()) {
    throw model::MessagingError(got);
  }
  Response answer = authenticateWithToken(token);
  if (answer.condition != Condition::Ok) {
    // A token can be revoked or expire before its time; a fresh one is
    // worth one more try, and a second refusal is the server's last word.
    const std::string refused = token;
    if (base::Outcome got = options_.tokens->renewed(refused, token); got.failed()) {
      throw model::MessagingError(got);
    }
    answer = authenticateWithToken(token);
  }
  if (answer.condition != Condition::Ok)
    logInRefused(answer, "the server does not take the access token");
  token_.reset();
  if (answer.code.name != "CAPABILITY") refreshCapabilities();
}

Response ImapConnection::authenticateWithToken(std::string_view token) {
  // OAUTHBEARER is the standard one (RFC 7628); XOAUTH2 is what the big
  // hosted services offered first, and some offer nothing else.
  const bool bearer = has("AUTH=OAUTHBEARER");
  if (!bearer && !has("AUTH=XOAUTH2")) {
    throw model::MessagingError(
        prefix() + "log-in refused: the server offers neither OAUTHBEARER nor XOAUTH2", true);
  }
  token_ = std::make_unique<Secret>(token.size());
  token_->append(token);
  const std::string& user = options_.url.user;
  Secret payload(user.size() * 3 + token.size() + 32);
  if (bearer) {
    // The authorization identity of the GS2 header escapes "," and "=".
    payload.append("n,a=");
    for (char c : user) {
      if (c == ',') {
        payload.append("=2C");
      } else if (c == '=') {
        payload.append("=3D");
      } else {
        payload.append(c);
      }
    }
    payload.append(",\x01");
  } else {
    payload.append("user=");
    payload.append(user);
    payload.append('\x01');
  }
  payload.append("auth=Bearer ");
  payload.append(token);
  payload.append("\x01\x01");

  const Deadline until = deadline();
  const std::string tag = nextTag();
  const std::string command = tag + " AUTHENTICATE " + (bearer ? "OAUTHBEARER" : "XOAUTH2");
  Secret response(payload.size() * 4 / 3 + 8);
  base64(payload.view(), response);
  response.append("\r\n");
  Response answer;
  if (has("SASL-IR")) {
    Secret line(command.size() + 1 + response.size());
    line.append(command);
    line.append(' ');
    line.append(response.view());
    write("log-in", line.view(), until);
    answer = await("log-in", tag, until, {});
  } else {
    write("log-in", command + "\r\n", until);
    answer = await("log-in", tag, until, {});
    if (answer.kind == ResponseKind::Continuation) {
      write("log-in", response.view(), until);
      answer = await("log-in", tag, until, {});
    }
  }
  if (answer.kind == ResponseKind::Continuation) {
    // A refusal comes as a challenge holding the server's error; the client
    // answers it (an empty line for XOAUTH2, a lone 0x01 for OAUTHBEARER)
    // and the server then ends the command with NO.
    write("log-in", bearer ? "AQ==\r\n" : "\r\n", until);
    answer = await("log-in", tag, until, {});
  }
  if (answer.kind == ResponseKind::Continuation) {
    broken("log-in", "the server asks for more where nothing more belongs", false);
  }
  return answer;
}

void ImapConnection::select() {
  const std::string what = "SELECT " + platform::escapeForLog(options_.url.mailbox);
  permanentFlags_.clear();
  permanentFlagsKnown_ = false;
  readOnly_ = false;
  highestModSeq_.reset();
  uidValidity_ = 0;
  condStore_ = has("CONDSTORE");
  // The name stays in UTF-8 in every text a person reads; the URL parser
  // has made sure that it has a wire form.
  std::string line = "SELECT " + quoted(modifiedUtf7(options_.url.mailbox).value_or(""));
  // CONDSTORE makes the server report HIGHESTMODSEQ, and a MODSEQ with every
  // flag change it tells of, which lets a listing see that nothing changed.
  if (condStore_) line += " (CONDSTORE)";
  Response answer = command(what, line);
  requireOk(what, answer);
  if (uidValidity_ == 0) {
    throw model::MessagingError(prefix() + what + ": the server tells no UIDVALIDITY");
  }
  if (!highestModSeq_) condStore_ = false;
  changed_ = true;
  // Nobody told this connection what changed while it was away.
  recheck_ = staleSearch_ ? Recheck::All : Recheck::Seen;
}

std::uint32_t ImapConnection::uidValidity() {
  return run([this] { return uidValidity_; });
}

FolderListing ImapConnection::listMessages() {
  return run([this] {
    reader_.setLiteralLimit(kSmallLiteral);
    // A server takes in mail that arrived since its last look only between
    // commands (Dovecot reports it after the command that noticed it), so
    // without this NOOP the listing would see new mail one tick late.
    requireOk("NOOP", command("NOOP", "NOOP"));
    if (infoValidity_ != uidValidity_) {
      info_.clear();
      lastNamed_.reset();
      infoValidity_ = uidValidity_;
    }

    std::vector<std::uint32_t> named;
    if (condStore_ && !changed_ && lastNamed_) {
      named = *lastNamed_;
    } else {
      // Cleared before asking: a change the server reports during the
      // search makes the next listing search again.
      changed_ = false;
      Response answer = command("UID SEARCH", "UID SEARCH UNSEEN", [&named](Response& r) {
        if (r.data != UntaggedData::Search) return false;
        named.insert(named.end(), r.uids.begin(), r.uids.end());
        return true;
      });
      requireOk("UID SEARCH", answer);
      std::sort(named.begin(), named.end());
      named.erase(std::unique(named.begin(), named.end()), named.end());
      lastNamed_ = named;
    }
    fillMessageInfo(named);

    FolderListing listing;
    listing.uidValidity = uidValidity_;
    listing.messages.reserve(named.size());
    std::unordered_map<std::uint32_t, Info> kept;
    kept.reserve(named.size());
    for (std::uint32_t uid : named) {
      auto found = info_.find(uid);
      // A message removed between the search and the FETCH of its date is
      // not listed; the next listing no longer finds it.
      if (found == info_.end()) continue;
      kept.emplace(uid, found->second);
      // The flags have the last word: a message the station has marked
      // read must not be handled again because the search still names it.
      if (found->second.seen) {
        staleSearch_ = true;
        continue;
      }
      listing.messages.push_back({uid, false, found->second.internalDate});
    }
    // Only what the search names is remembered, so the cache stays as small
    // as its answer; a read message the search names is kept too, so that
    // it is not asked for again at every tick.
    info_.swap(kept);
    return listing;
  });
}

// A message's INTERNALDATE and size never change, and asking for them costs
// the server far more than the search does, so they are asked for once per
// message: for the UIDs the search names that this object has not seen
// before, together with their flags. The read state of a message already
// known is asked for again only where news of changed flags could not be
// pinned on a UID.
void ImapConnection::fillMessageInfo(const std::vector<std::uint32_t>& uids) {
  std::vector<std::uint32_t> missing;
  std::vector<std::uint32_t> unsure;
  for (std::uint32_t uid : uids) {
    auto found = info_.find(uid);
    if (found == info_.end()) {
      missing.push_back(uid);
    } else if (recheck_ == Recheck::All || (recheck_ == Recheck::Seen && found->second.seen)) {
      unsure.push_back(uid);
    }
  }
  // Cleared before asking: news that comes during the fetches is for the
  // next listing.
  recheck_ = Recheck::None;
  // A server may give a message's items in more than one response; only a
  // message whose delivery time and flags both came is taken in.
  struct Answer {
    std::optional<model::TimePoint> internalDate;
    std::uint64_t size = 0;
    std::optional<bool> seen;
  };
  std::unordered_map<std::uint32_t, Answer> answers;
  for (const auto& [set, count] : uidSets(missing)) {
    Response answer = command(
        "UID FETCH", "UID FETCH " + set + " (FLAGS INTERNALDATE RFC822.SIZE)",
        [&missing, &answers](Response& r) {
          if (r.data != UntaggedData::Fetch || !r.fetch.uid) return false;
          // Answers about UIDs not asked for are news about other messages.
          if (!std::binary_search(missing.begin(), missing.end(), *r.fetch.uid)) return false;
          Answer& got = answers[*r.fetch.uid];
          if (r.fetch.internalDate) got.internalDate = r.fetch.internalDate;
          if (r.fetch.size) got.size = *r.fetch.size;
          if (r.fetch.flags) got.seen = hasSeen(*r.fetch.flags);
          return true;
        },
        count);
    requireOk("UID FETCH", answer);
  }
  for (const auto& [uid, got] : answers) {
    // Without its flags a message is not known to be unread; it waits for
    // the next listing, as one without its delivery time does.
    if (got.internalDate && got.seen) info_[uid] = {*got.internalDate, got.size, *got.seen};
  }

  for (const auto& [set, count] : uidSets(unsure)) {
    Response answer = command(
        "UID FETCH", "UID FETCH " + set + " (FLAGS)",
        [this, &unsure](Response& r) {
          if (r.data != UntaggedData::Fetch || !r.fetch.uid) return false;
          if (!std::binary_search(unsure.begin(), unsure.end(), *r.fetch.uid)) return false;
          auto found = info_.find(*r.fetch.uid);
          if (found != info_.end() && r.fetch.flags) found->second.seen = hasSeen(*r.fetch.flags);
          return true;
        },
        count);
    requireOk("UID FETCH", answer);
  }
}

// News of flags that someone else changed. A server that names the message
// by UID can have its word kept at once; one that names it by sequence
// number alone (Dovecot does) cannot, and the next listing asks for the
// kept read states again: for the read ones only, unless the search has
// been seen naming read mail and so cannot be trusted to drop a message
// that has just been read.
void ImapConnection::noteFlags(const FetchData& fetch) {
  if (!fetch.flags) return;
  const bool seen = hasSeen(*fetch.flags);
  if (fetch.uid) {
    auto found = info_.find(*fetch.uid);
    if (infoValidity_ == uidValidity_ && found != info_.end()) found->second.seen = seen;
    return;
  }
  const Recheck wanted = seen && staleSearch_ ? Recheck::All : Recheck::Seen;
  recheck_ = std::max(recheck_, wanted);
}

std::optional<std::vector<std::string>> ImapConnection::flagsOf(std::uint32_t uid) {
  std::optional<std::vector<std::string>> flags;
  const std::string what = "UID FETCH " + std::to_string(uid);
  Response answer =
      command(what, "UID FETCH " + std::to_string(uid) + " (FLAGS)", [&](Response& r) {
        if (r.data != UntaggedData::Fetch || r.fetch.uid != uid || !r.fetch.flags) return false;
        flags = std::move(r.fetch.flags);
        return true;
      });
  requireOk(what, answer);
  return flags;
}

bool ImapConnection::stillListed(std::uint32_t uid) {
  bool found = false;
  const std::string what = "UID SEARCH UID " + std::to_string(uid);
  Response answer = command(what, "UID SEARCH UID " + std::to_string(uid), [&](Response& r) {
    if (r.data != UntaggedData::Search) return false;
    found = found || std::find(r.uids.begin(), r.uids.end(), uid) != r.uids.end();
    return true;
  });
  requireOk(what, answer);
  return found;
}

std::optional<std::string> ImapConnection::fetchRaw(std::uint32_t uidValidity, std::uint32_t uid) {
  return run([this, uidValidity, uid]() -> std::optional<std::string> {
    if (uidValidity != uidValidity_ || uid == 0) return std::nullopt;
    reader_.setLiteralLimit(kSmallLiteral);
    const std::string what = "UID FETCH " + std::to_string(uid);

    // The size first: a message over the cap is refused before a byte of
    // it travels, and a server that then announces a larger literal is
    // refused on the announcement.
    std::optional<std::uint64_t> size;
    auto cached = info_.find(uid);
    if (infoValidity_ == uidValidity_ && cached != info_.end() && cached->second.size != 0) {
      size = cached->second.size;
    } else {
      Response answer =
          command(what, "UID FETCH " + std::to_string(uid) + " (RFC822.SIZE)", [&](Response& r) {
            if (r.data != UntaggedData::Fetch || r.fetch.uid != uid || !r.fetch.size) return false;
            size = r.fetch.size;
            return true;
          });
      // A server that refuses this one message (a damaged file on its side)
      // refuses it at every tick; the other messages must still be read.
      requireOk(what, answer, true);
      if (!size) return std::nullopt;
    }
    if (*size > kMaxMessageBytes) {
      throw model::MessagingError(prefix() + what + ": the message has " + std::to_string(*size) +
                                      " bytes, more than the limit of " +
                                      std::to_string(kMaxMessageBytes),
                                  true);
    }

    // A literal announced far beyond the size the server has just given
    // tells of this one message's record on the server, which it repeats at
    // every tick: it is refused before its bytes are read, as that message's
    // failure, and the other messages are still read over a new connection.
    // One beyond the station's cap stays what it is for any command, a
    // server gone astray.
    std::optional<std::string> body;
    reader_.setLiteralLimit(
        kMaxMessageBytes,
        std::min<std::uint64_t>(*size + *size / 8 + kBodyMargin, kMaxMessageBytes));
    Response answer;
    try {
      answer =
          command(what, "UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])", [&](Response& r) {
            if (r.data != UntaggedData::Fetch || r.fetch.uid != uid || !r.fetch.hasBody)
              return false;
            body = std::move(r.fetch.body);
            return true;
          });
    } catch (const Broken& lost) {
      if (!lost.unexpectedLiteral()) throw;
      throw model::MessagingError(prefix() + what + ": the server announces a body of " +
                                      std::to_string(*lost.unexpectedLiteral()) +
                                      " bytes for a message of " + std::to_string(*size) + " bytes",
                                  true);
    }
    reader_.setLiteralLimit(kSmallLiteral);
    requireOk(what, answer, true);
    if (body) {
      if (body->size() > *size) {
        platform::logLine(prefix() + what + ": the body has " + std::to_string(body->size()) +
                          " bytes, more than the " + std::to_string(*size) +
                          " the server gave as the message's size; it is read whole");
      }
      return body;
    }
    // Either the message went away meanwhile, or the server keeps listing a
    // message it cannot deliver; only the second is worth a failure, and it
    // must not stop the rest of the folder from being read.
    if (!stillListed(uid)) return std::nullopt;
    throw model::MessagingError(prefix() + what + ": the server lists message UID " +
                                    std::to_string(uid) + " but does not give it",
                                true);
  });
}

void ImapConnection::idle(const std::function<void()>& news,
                          const std::function<void()>& watching) {
  run([&] {
    reader_.setLiteralLimit(kSmallLiteral);
    const std::string what = "IDLE";
    auto take = [&](Response& r) {
      if (tellsOfUnread(r)) news();
      return false;
    };
    Deadline until = deadline();
    const std::string tag = nextTag();
    write(what, tag + " IDLE\r\n", until);
    Response begun = await(what, tag, until, take);
    if (begun.kind != ResponseKind::Continuation) {
      requireOk(what, begun);
      throw model::MessagingError(prefix() + what + ": the server ended IDLE before it began");
    }
    if (watching) watching();

    // The one wait without a command's deadline: it lasts until the renewal
    // is due, or until the server has been silent for the keep-alive.
    const auto renewAt = Clock::now() + options_.idle.renewal;
    auto stretch = [&](Deadline& quiet) {
      quiet.at = std::min(renewAt, Clock::now() + options_.idle.keepAlive);
    };
    Deadline quiet = deadline();
    stretch(quiet);
    std::optional<Response> early = awaitQuietly(what, tag, quiet, take, 0, stretch);
    if (early) {
      if (early->kind == ResponseKind::Continuation) {
        broken(what, "the server asks for more where nothing more belongs", false);
      }
      // The server ended IDLE by itself; the next call begins it again.
      requireOk(what, *early);
      return;
    }

    // DONE is answered at once by a server that is still there; one that
    // keeps silent past the command's deadline is taken for gone.
    until = deadline();
    write(what, "DONE\r\n", until);
    Response ended = await(what, tag, until, take);
    if (ended.kind == ResponseKind::Continuation) {
      broken(what, "the server asks for more where nothing more belongs", false);
    }
    requireOk(what, ended);
  });
}

std::unique_ptr<ImapConnection> ImapConnection::companion(std::function<bool()> shutdownRequested,
                                                          int stopDescriptor) const {
  ImapOptions options = options_;
  options.shutdownRequested = std::move(shutdownRequested);
  options.stopDescriptor = stopDescriptor;
  // The companion reads the password file at its own log-ins, as this one does.
  return std::make_unique<ImapConnection>(std::move(options));
}

bool ImapConnection::keepsSeen() const {
  if (readOnly_) return false;
  // Without PERMANENTFLAGS every flag of FLAGS counts as kept.
  if (!permanentFlagsKnown_) return true;
  return std::any_of(permanentFlags_.begin(), permanentFlags_.end(), [](const std::string& f) {
    return f == "\\*" || platform::equalsIgnoringCase(f, "\\Seen");
  });
}

bool ImapConnection::setSeen(std::uint32_t uidValidity, std::uint32_t uid, bool seen) {
  return run([this, uidValidity, uid, seen] {
    if (uidValidity != uidValidity_ || uid == 0) return false;
    reader_.setLiteralLimit(kSmallLiteral);
    changed_ = true;
    const std::string id = std::to_string(uid);
    std::optional<std::vector<std::string>> flags;
    if (keepsSeen()) {
      // The store and the read-back go out together, in one round: the
      // server's OK alone proves nothing (a server whose ACL denies the
      // seen right answers OK and sets nothing).
      Deadline until = deadline();
      std::string storeTag = nextTag();
      std::string fetchTag = nextTag();
      write("UID STORE " + id,
            storeTag + " UID STORE " + id + (seen ? " +" : " -") + "FLAGS.SILENT (\\Seen)\r\n" +
                fetchTag + " UID FETCH " + id + " (FLAGS)\r\n",
            until);
      auto take = [&](Response& r) {
        if (r.data != UntaggedData::Fetch || r.fetch.uid != uid) return false;
        if (r.fetch.flags) flags = std::move(r.fetch.flags);
        return true;
      };
      Response stored = await("UID STORE " + id, storeTag, until, take);
      Response fetched = await("UID FETCH " + id, fetchTag, until, take);
      if (stored.kind == ResponseKind::Continuation || fetched.kind == ResponseKind::Continuation) {
        broken("UID STORE " + id, "the server asks for more where nothing more belongs", false);
      }
      if (stored.condition == Condition::Bad) requireOk("UID STORE " + id, stored);
      requireOk("UID FETCH " + id, fetched);
    } else {
      flags = flagsOf(uid);
    }
    if (!flags) return false;
    if (hasSeen(*flags) == seen) {
      // The listing keeps the new state: a search that still names the
      // message as unread must not bring it back.
      auto found = info_.find(uid);
      if (infoValidity_ == uidValidity_ && found != info_.end()) found->second.seen = seen;
      return true;
    }
    throw model::MessagingError(prefix() + "the server does not keep the read flag in " +
                                    platform::escapeForLog(options_.url.mailbox) +
                                    ": the account may lack the right to set it",
                                true);
  });
}

}  // namespace trevasse::mailstore::imap
