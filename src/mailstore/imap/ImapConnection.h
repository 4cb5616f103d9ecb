#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mailstore/imap/ImapResponse.h"
#include "mailstore/imap/ImapSocket.h"
#include "mailstore/imap/ImapUrl.h"
#include "model/Model.h"
#include "model/PasswordReader.h"

namespace trevasse::oauth {
class AccessTokens;
}  // namespace trevasse::oauth

namespace trevasse::mailstore::imap {

class CertificateVerifier;
class Secret;

// How a connection waits in IDLE, the one wait exempt from the deadline of
// each command.
struct IdleTiming {
  // IDLE is ended and begun again after this long: servers may end an IDLE
  // that has run for 30 minutes.
  std::chrono::milliseconds renewal{29 * 60 * 1000};
  // The longest silence taken from a server in IDLE (Dovecot says "Still
  // here" every two minutes). After it, IDLE is ended and begun again, and a
  // server that does not answer that within the command's deadline has gone.
  std::chrono::milliseconds keepAlive{5 * 60 * 1000};
};

struct ImapOptions {
  ImapUrl url;
  // Reads the password (from the profile's PasswordFile) at each log-in;
  // never logged, never part of an error text. During the log-in it is held
  // in memory that is left out of core files, and dropped right after, so a
  // reconnection reads the file again.
  model::PasswordReader password;
  // With an OAuth 2.0 sign-in: where the access token comes from. The log-in
  // is then SASL OAUTHBEARER, or XOAUTH2 where the server offers only that,
  // and the password is not used. A token the server refuses is renewed once.
  std::shared_ptr<oauth::AccessTokens> tokens;
  // One more trusted certificate authority (PEM), besides the system's.
  std::string caFile;
  // The longest wait for each step: connecting, the greeting, the TLS
  // handshake, and the whole answer to each command.
  std::chrono::milliseconds timeout{20000};
  // Asked at least once a second during every wait; when it answers true the
  // wait ends with a transient error, so the program can end promptly.
  std::function<bool()> shutdownRequested;
  // When not -1: a descriptor that ends every wait at once when it becomes
  // readable (the watch on the folder uses it to stop without delay).
  int stopDescriptor = -1;
  ImapLimits limits;
  IdleTiming idle;
};

// One unread message of the folder as a listing sees it.
struct MessageSummary {
  std::uint32_t uid = 0;
  bool seen = false;              // always false in a listing: it holds unread messages only
  model::TimePoint internalDate;  // the server's delivery time
};

struct FolderListing {
  std::uint32_t uidValidity = 0;
  std::vector<MessageSummary> messages;  // in ascending UID order
};

// One IMAP session on the folder of an imap:// or imaps:// address, spoken
// by this program itself over a socket and GnuTLS.
//
// open() connects, secures the connection (TLS at once for imaps://,
// STARTTLS for imap://; plain only when the host is a literal loopback
// address and the server offers no STARTTLS), checks the server's
// certificate and host name against the system store plus the CAFile before
// anything secret is sent, logs in and selects the folder.
//
// Every operation opens the session first when it is not open. When a
// connection that was open before the call turns out to be dead (the server
// closes it before answering), the session is opened once more and the
// operation repeated; every other failure (a stall past the deadline, an
// answer outside the grammar, a cap exceeded) drops the connection and
// throws a transient model::MessagingError, and the next call starts afresh.
// A refused log-in or certificate, or any other failure of the log-on that
// trying again soon cannot mend, throws model::LogonRefused.
//
// Messages are named by UID together with the UIDVALIDITY they were listed
// under: should the server renumber the folder, an old name finds nothing
// instead of a different message.
class ImapConnection {
 public:
  explicit ImapConnection(ImapOptions options);
  // Leaves the server without waiting long for it.
  ~ImapConnection();
  ImapConnection(const ImapConnection&) = delete;
  ImapConnection& operator=(const ImapConnection&) = delete;

  // Opens the session when it is not open.
  void open();
  // Logs out politely when the connection is sound; never throws.
  void close();
  [[nodiscard]] bool isOpen() const;

  // The UIDVALIDITY of the selected folder, opening the session if needed.
  std::uint32_t uidValidity();

  // The unread messages of the folder: UID SEARCH UNSEEN after a NOOP that
  // makes the server take in newly arrived mail, less every message whose
  // flags hold \Seen (a stale index or a caching proxy can name read mail
  // in the search). The flags come with the delivery time, once per
  // message; after that a message's read state is what this connection
  // stored or heard of since, and it is asked for again only when the
  // server tells of a change it does not pin on one UID, or after a new
  // session. Where the server offers CONDSTORE and nothing in the folder has
  // changed since the last listing, the search is not repeated.
  FolderListing listMessages();

  // The message's raw bytes (BODY.PEEK[], which leaves \Seen alone); nothing
  // when no message of that UID exists under that UIDVALIDITY. Throws a
  // permanent MessagingError for a message larger than the message cap
  // (nothing of it is downloaded), for one the server lists but does not
  // give, and for one whose body the server announces larger than the size
  // it gave, beyond a margin (nothing of the body is read; the connection is
  // dropped, and the next call opens another). A body within the margin is
  // read, and its excess logged.
  std::optional<std::string> fetchRaw(std::uint32_t uidValidity, std::uint32_t uid);

  // Sets (or clears) \Seen and reads the flags back; every other flag stays.
  // False when no message of that UID exists under that UIDVALIDITY. Throws
  // a permanent MessagingError when the server does not keep the flag.
  bool setSeen(std::uint32_t uidValidity, std::uint32_t uid, bool seen);

  // Waits in IDLE on the selected folder (opening the session first when it
  // is not open) until IDLE is due to be renewed, then ends it with DONE.
  // `watching` is called once the server has begun IDLE; `news` for each
  // sign that an unread message may have come (EXISTS, RECENT, or flags
  // without \Seen). A silence longer than the keep-alive ends the wait
  // early, and a server that does not then answer DONE in time has gone:
  // like every failure, that throws a transient MessagingError.
  void idle(const std::function<void()>& news, const std::function<void()>& watching = {});

  // Whether the server offers the capability; known once the session is open.
  [[nodiscard]] bool offers(std::string_view capability) const { return has(capability); }
  // How many times this object has opened a session (logged in).
  [[nodiscard]] std::uint64_t sessionsOpened() const { return sessionsOpened_; }

  // A second connection to the same folder with this one's account, password
  // and options, not yet open; its waits end when `shutdownRequested`
  // answers true or `stopDescriptor` becomes readable.
  [[nodiscard]] std::unique_ptr<ImapConnection> companion(std::function<bool()> shutdownRequested,
                                                          int stopDescriptor) const;

  [[nodiscard]] const ImapUrl& url() const { return options_.url; }

 private:
  class Broken;
  // Sees each untagged response to a command; true when it was the
  // command's own, false for news the connection itself takes in.
  using Handler = std::function<bool(Response&)>;

  template <typename Operation>
  auto run(Operation&& operation);
  void connect();
  void drop();
  [[nodiscard]] Deadline deadline() const;
  [[noreturn]] void broken(const std::string& what, const std::string& why, bool retryable);
  // Breaks the connection over what the reader refused.
  [[noreturn]] void notUnderstood(const std::string& what, const ProtocolError& error);
  std::string prefix() const;

  [[nodiscard]] std::string scrub(std::string text) const;
  std::string nextTag();
  void write(const std::string& what, std::string_view bytes, const Deadline& deadline);
  Response readResponse(const std::string& what, const Deadline& deadline);
  // Nothing when the deadline passes with `quietEnds`; readResponse otherwise.
  std::optional<Response> nextResponse(const std::string& what, const Deadline& deadline,
                                       bool quietEnds);
  Response await(const std::string& what, const std::string& tag, const Deadline& deadline,
                 const Handler& handler, std::size_t expected = 0);
  // await, where `heard` (when given) may move the deadline after each
  // response, and the deadline passing returns nothing instead of breaking.
  std::optional<Response> awaitQuietly(const std::string& what, const std::string& tag,
                                       Deadline until, const Handler& handler, std::size_t expected,
                                       const std::function<void(Deadline&)>& heard);
  Response command(const std::string& what, const std::string& line, const Handler& handler = {},
                   std::size_t expected = 0);
  void takeUnsolicited(const Response& response);
  void takeCode(const Response& response);
  void requireOk(const std::string& what, const Response& answer, bool permanent = false);

  void secure();
  void greeting();
  void refreshCapabilities();
  void startTls();
  void login();
  void logInWithToken();
  // A permanent error with the server's words, or `silentReason` without any.
  [[noreturn]] void logInRefused(const Response& answer, const char* silentReason) const;
  Response authenticateWithToken(std::string_view token);
  void select();
  void fillMessageInfo(const std::vector<std::uint32_t>& uids);
  void noteFlags(const FetchData& fetch);
  std::optional<std::vector<std::string>> flagsOf(std::uint32_t uid);
  bool stillListed(std::uint32_t uid);
  [[nodiscard]] bool keepsSeen() const;
  [[nodiscard]] bool has(std::string_view capability) const;

  ImapOptions options_;
  // The password while a log-in with it is under way.
  std::unique_ptr<Secret> password_;
  // The access token while a log-in with it is under way, so that no text of
  // the server's can carry it into an error.
  std::unique_ptr<Secret> token_;
  std::unique_ptr<CertificateVerifier> verifier_;
  ImapSocket socket_;
  ResponseReader reader_;
  bool open_ = false;
  bool preauthenticated_ = false;
  std::uint64_t sessionsOpened_ = 0;
  unsigned nextTag_ = 0;
  // Bytes received since the last command went out: a connection that dies
  // before any of its answer came was most likely dead before the call.
  std::size_t answerBytes_ = 0;
  // The text of a BYE, which explains the close that follows it.
  std::string bye_;
  std::vector<std::string> capabilities_;

  // The selected folder.
  std::uint32_t uidValidity_ = 0;
  std::vector<std::string> permanentFlags_;
  bool permanentFlagsKnown_ = false;
  bool readOnly_ = false;
  bool condStore_ = false;
  // Set by every sign that the folder changed (new, removed or re-flagged
  // messages, a higher HIGHESTMODSEQ, a store of our own).
  bool changed_ = true;
  std::optional<std::uint64_t> highestModSeq_;

  // What a listing keeps from one call to the next, for the UIDVALIDITY
  // beside it: the UIDs the last search named, and per named UID its
  // delivery time and size (both never change) and whether its flags hold
  // \Seen, as last asked, stored or told.
  struct Info {
    model::TimePoint internalDate;
    std::uint64_t size = 0;
    bool seen = false;
  };
  std::uint32_t infoValidity_ = 0;
  std::unordered_map<std::uint32_t, Info> info_;
  std::optional<std::vector<std::uint32_t>> lastNamed_;
  // Which kept read states the next listing asks the server for again:
  // flags may have changed where this connection could not see which
  // message they belong to.
  enum class Recheck { None, Seen, All };
  Recheck recheck_ = Recheck::None;
  // Set once a search named a message whose flags hold \Seen: from then on
  // the search cannot be trusted to drop what someone else marks read.
  bool staleSearch_ = false;
};

}  // namespace trevasse::mailstore::imap
