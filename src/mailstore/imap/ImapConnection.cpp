#include "mailstore/imap/ImapConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "mailstore/imap/CertificateVerifier.h"
#include "model/MessagingError.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::imap {

// The connection broke under an operation (a read or write failed, the server
// said BYE, or its answer could not be parsed, which leaves the stream in an
// unknown state). Only run() sees it: it decides between one more try on a
// fresh connection and a MessagingError.
class ImapConnection::Lost : public std::exception {
 public:
  explicit Lost(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

namespace {

// Writing to a socket that the server has closed raises SIGPIPE, whose default
// action ends the program; libetpan and GnuTLS write with plain write() and
// send(). While a guard lives, SIGPIPE is blocked in this thread (the write
// fails with EPIPE instead), and one that arrived meanwhile is taken off the
// pending set before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!pendingBefore_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool pendingBefore_ = false;
};

std::string prefix(const ImapUrl& url) { return "imap: " + platform::escapeForLog(url.account()) + ": "; }

// Connects to one of the host's addresses within the time-out. libetpan's own
// connect waits as long as the system lets it, which can be minutes.
int connectTcp(const ImapUrl& url, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  std::string port = std::to_string(url.port);
  int rc = getaddrinfo(url.host.c_str(), port.c_str(), &hints, &addresses);
  if (rc != 0) {
    throw model::MessagingError(prefix(url) + "cannot find the host: " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(addresses, &freeaddrinfo);

  std::string why = "no address";
  for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
          ready = poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          error = ETIMEDOUT;
        } else if (ready < 0) {
          error = errno;
        } else {
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
    }
    if (error == 0) {
      // libetpan expects a blocking descriptor and does its own waiting with
      // the stream's time-out.
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      error = errno;
    }
    why = error == ETIMEDOUT ? "no answer in " + std::to_string(timeout.count()) + " s" : std::strerror(error);
    ::close(fd);
  }
  throw model::MessagingError(prefix(url) + "cannot connect: " + why);
}

// Tells the server which host the program means (SNI), so that one serving
// several names can present the right certificate. Addresses are not sent.
void setServerName(mailstream_ssl_context* context, void* data) {
  const auto* url = static_cast<const ImapUrl*>(data);
  if (!isAddressLiteral(url->host)) mailstream_ssl_set_server_name(context, const_cast<char*>(url->host.c_str()));
}

std::vector<std::string> peerChain(mailstream* stream) {
  std::vector<std::string> chain;
  // libetpan's chain call returns garbage for a session without certificates,
  // so it is asked only once the server's own certificate is known to exist.
  unsigned char* leaf = nullptr;
  ssize_t length = mailstream_ssl_get_certificate(stream, &leaf);
  free(leaf);
  if (length <= 0) return chain;
  carray* certificates = mailstream_get_certificate_chain(stream);
  if (certificates == nullptr) return chain;
  for (unsigned i = 0; i < carray_count(certificates); ++i) {
    auto* der = static_cast<MMAPString*>(carray_get(certificates, i));
    chain.emplace_back(der->str, der->len);
  }
  mailstream_certificate_chain_free(certificates);
  return chain;
}

model::TimePoint toTimePoint(const mailimap_date_time* date) {
  using namespace std::chrono;
  if (date == nullptr) return {};
  sys_days day = year{date->dt_year} / month{static_cast<unsigned>(date->dt_month)} /
                 std::chrono::day{static_cast<unsigned>(date->dt_day)};
  // The zone comes as the number written after the sign: +0130 is 130.
  int zone = date->dt_zone < 0 ? -date->dt_zone : date->dt_zone;
  minutes offset{(zone / 100) * 60 + zone % 100};
  if (date->dt_zone < 0) offset = -offset;
  return time_point_cast<system_clock::duration>(day + hours{date->dt_hour} + minutes{date->dt_min} +
                                                 seconds{date->dt_sec} - offset);
}

// What one FETCH response says about a message.
struct FetchedItem {
  std::uint32_t uid = 0;
  bool seen = false;
  model::TimePoint internalDate;
  bool hasInternalDate = false;
  const mailimap_msg_att_body_section* body = nullptr;
};

FetchedItem readFetch(const mailimap_msg_att* message) {
  FetchedItem item;
  for (clistiter* cur = clist_begin(message->att_list); cur != nullptr; cur = clist_next(cur)) {
    auto* att = static_cast<mailimap_msg_att_item*>(clist_content(cur));
    if (att->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
      if (att->att_data.att_dyn->att_list == nullptr) continue;
      for (clistiter* f = clist_begin(att->att_data.att_dyn->att_list); f != nullptr; f = clist_next(f)) {
        auto* flag = static_cast<mailimap_flag_fetch*>(clist_content(f));
        if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && flag->fl_flag != nullptr &&
            flag->fl_flag->fl_type == MAILIMAP_FLAG_SEEN) {
          item.seen = true;
        }
      }
    } else if (att->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) {
      const mailimap_msg_att_static* data = att->att_data.att_static;
      switch (data->att_type) {
        case MAILIMAP_MSG_ATT_UID:
          item.uid = data->att_data.att_uid;
          break;
        case MAILIMAP_MSG_ATT_INTERNALDATE:
          item.internalDate = toTimePoint(data->att_data.att_internal_date);
          item.hasInternalDate = data->att_data.att_internal_date != nullptr;
          break;
        case MAILIMAP_MSG_ATT_BODY_SECTION:
          item.body = data->att_data.att_body_section;
          break;
        default:
          break;
      }
    }
  }
  return item;
}

// Frees what libetpan allocated for one command, whichever way it ends.
struct FetchRequest {
  mailimap_set* set;
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  clist* result = nullptr;
  explicit FetchRequest(mailimap_set* uids) : set(uids) {}
  ~FetchRequest() {
    if (result != nullptr) mailimap_fetch_list_free(result);
    mailimap_fetch_type_free(type);
    mailimap_set_free(set);
  }
  void add(mailimap_fetch_att* att) { mailimap_fetch_type_new_fetch_att_list_add(type, att); }
  FetchRequest(const FetchRequest&) = delete;
  FetchRequest& operator=(const FetchRequest&) = delete;
};

}  // namespace

template <typename Operation>
auto ImapConnection::run(Operation&& operation) {
  SigpipeGuard guard;
  // Only a connection that was already open can have gone stale between two
  // calls; one made just now that fails has told all there is to know.
  bool stale = isOpen();
  for (;;) {
    try {
      if (!isOpen()) connect();
      return operation();
    } catch (const Lost& lost) {
      drop();
      if (!stale) throw model::MessagingError(lost.what());
      stale = false;
    }
  }
}

ImapConnection::ImapConnection(ImapOptions options) : options_(std::move(options)) {
  // libetpan writes every byte, the password included, to a file in the
  // working folder when its stream debugging is on.
  mailstream_debug = 0;
  if (options_.timeout < std::chrono::seconds(1)) options_.timeout = std::chrono::seconds(1);
}

ImapConnection::~ImapConnection() { close(); }

bool ImapConnection::isOpen() const { return session_ != nullptr; }

void ImapConnection::open() {
  run([] { return 0; });
}

void ImapConnection::close() {
  if (session_ == nullptr) return;
  SigpipeGuard guard;
  // A server that has stopped answering must not hold up the end for the
  // whole time-out.
  if (session_->imap_stream != nullptr) {
    mailstream_low_set_timeout(mailstream_get_low(session_->imap_stream), 2);
    mailimap_logout(session_);
  }
  drop();
}

void ImapConnection::drop() {
  if (session_ != nullptr) mailimap_free(session_);
  session_ = nullptr;
  uidValidity_ = 0;
}

void ImapConnection::fail(const std::string& what, int code, bool refusalIsPermanent) {
  std::string text = prefix(options_.url) + what + ": ";
  bool lost = code == MAILIMAP_ERROR_STREAM || code == MAILIMAP_ERROR_PARSE ||
              session_->imap_state == MAILIMAP_STATE_LOGOUT ||
              session_->imap_state == MAILIMAP_STATE_DISCONNECTED;
  if (lost) throw Lost(text + "the connection was lost");
  const char* response = session_->imap_response;
  throw model::MessagingError(
      text + (response != nullptr && response[0] != '\0' ? platform::escapeForLog(response)
                                                         : std::string("refused by the server")),
      refusalIsPermanent);
}

void ImapConnection::connect() {
  drop();
  const auto timeout = static_cast<time_t>(options_.timeout.count());
  try {
    if (!verifier_) verifier_ = std::make_unique<CertificateVerifier>(options_.caFile);
    int fd = connectTcp(options_.url, options_.timeout);
    session_ = mailimap_new(0, nullptr);
    if (session_ == nullptr) {
      ::close(fd);
      throw model::MessagingError(prefix(options_.url) + "out of memory");
    }
    mailimap_set_timeout(session_, timeout);

    mailstream* stream = nullptr;
    if (options_.url.transport == Transport::ImplicitTls) {
      stream = mailstream_ssl_open_with_callback_timeout(fd, timeout, setServerName, &options_.url);
      if (stream == nullptr) {
        ::close(fd);
        throw model::MessagingError(prefix(options_.url) + "TLS handshake failed");
      }
      try {
        verifier_->verify(peerChain(stream), options_.url.host, platform::escapeForLog(options_.url.account()));
      } catch (...) {
        mailstream_close(stream);
        throw;
      }
    } else {
      stream = mailstream_socket_open_timeout(fd, timeout);
      if (stream == nullptr) {
        ::close(fd);
        throw model::MessagingError(prefix(options_.url) + "out of memory");
      }
    }

    // From here on the session owns the stream and closes it.
    int rc = mailimap_connect(session_, stream);
    if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
      fail("greeting", rc);
    }
    if (options_.url.transport == Transport::StartTls) secureWithStartTls();
    if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED) login();
    select();
  } catch (const Lost& lost) {
    drop();
    throw model::MessagingError(lost.what());
  } catch (...) {
    drop();
    throw;
  }
}

void ImapConnection::secureWithStartTls() {
  mailimap_capability_data* capabilities = nullptr;
  if (session_->imap_connection_info == nullptr || session_->imap_connection_info->imap_capability == nullptr) {
    int rc = mailimap_capability(session_, &capabilities);
    if (rc != MAILIMAP_NO_ERROR) fail("CAPABILITY", rc);
    mailimap_capability_data_free(capabilities);
  }
  if (mailimap_has_extension(session_, const_cast<char*>("STARTTLS")) == 0) {
    if (isLoopbackLiteral(options_.url.host)) return;
    throw model::MessagingError(prefix(options_.url) +
                                    "the server offers no STARTTLS, and plain IMAP is allowed only on a "
                                    "loopback address",
                                true);
  }

  int rc = mailimap_starttls(session_);
  if (rc != MAILIMAP_NO_ERROR) fail("STARTTLS", rc);
  mailstream* stream = session_->imap_stream;
  // Anything that arrived after the server's "OK" and before the handshake
  // came unprotected; taking it as if it came through TLS would let whoever
  // sits on the wire put words into the server's mouth.
  if (stream->read_buffer_len != 0) {
    throw model::MessagingError(prefix(options_.url) + "STARTTLS: the server sent data ahead of the handshake",
                                true);
  }
  mailstream_low* plain = mailstream_get_low(stream);
  int fd = mailstream_low_get_fd(plain);
  mailstream_low* tls = mailstream_low_tls_open_with_callback_timeout(
      fd, static_cast<time_t>(options_.timeout.count()), setServerName, &options_.url);
  if (tls == nullptr) throw model::MessagingError(prefix(options_.url) + "STARTTLS: TLS handshake failed");
  // The plain layer gives its descriptor to the TLS layer; freeing it does not
  // close the descriptor.
  mailstream_low_free(plain);
  mailstream_set_low(stream, tls);
  verifier_->verify(peerChain(stream), options_.url.host, platform::escapeForLog(options_.url.account()));

  // What the server said it can do before TLS may have been forged.
  rc = mailimap_capability(session_, &capabilities);
  if (rc != MAILIMAP_NO_ERROR) fail("CAPABILITY", rc);
  mailimap_capability_data_free(capabilities);
}

void ImapConnection::login() {
  int rc = mailimap_login(session_, options_.url.user.c_str(), options_.password.c_str());
  if (rc == MAILIMAP_NO_ERROR) return;
  if (rc == MAILIMAP_ERROR_LOGIN && session_->imap_state == MAILIMAP_STATE_NON_AUTHENTICATED) {
    const char* response = session_->imap_response;
    throw model::MessagingError(
        prefix(options_.url) + "log-in refused: " +
            (response != nullptr && response[0] != '\0' ? platform::escapeForLog(response)
                                                        : std::string("wrong user name or password")),
        true);
  }
  fail("log-in", rc);
}

void ImapConnection::select() {
  int rc = mailimap_select(session_, options_.url.mailbox.c_str());
  if (rc != MAILIMAP_NO_ERROR) fail("SELECT " + platform::escapeForLog(options_.url.mailbox), rc);
  if (session_->imap_selection_info == nullptr) {
    throw model::MessagingError(prefix(options_.url) + "SELECT: no folder information");
  }
  uidValidity_ = session_->imap_selection_info->sel_uidvalidity;
}

std::uint32_t ImapConnection::uidValidity() {
  return run([this] { return uidValidity_; });
}

FolderListing ImapConnection::listMessages() {
  return run([this] {
    // A server takes in mail that arrived since its last look only between
    // commands (Dovecot reports it after the command that noticed it), so
    // without this NOOP the walk would see new mail one tick late.
    int rc = mailimap_noop(session_);
    if (rc != MAILIMAP_NO_ERROR) fail("NOOP", rc);

    FolderListing listing;
    listing.uidValidity = uidValidity_;
    {
      FetchRequest request(mailimap_set_new_interval(1, 0));
      request.add(mailimap_fetch_att_new_uid());
      request.add(mailimap_fetch_att_new_flags());
      rc = mailimap_uid_fetch(session_, request.set, request.type, &request.result);
      if (rc != MAILIMAP_NO_ERROR) fail("UID FETCH", rc);
      listing.messages.reserve(clist_count(request.result));
      for (clistiter* cur = clist_begin(request.result); cur != nullptr; cur = clist_next(cur)) {
        FetchedItem item = readFetch(static_cast<mailimap_msg_att*>(clist_content(cur)));
        // A FETCH response without a UID is news about some message that the
        // server volunteered, not an answer to this command.
        if (item.uid == 0) continue;
        listing.messages.push_back({item.uid, item.seen, {}});
      }
    }
    std::sort(listing.messages.begin(), listing.messages.end(),
              [](const MessageSummary& a, const MessageSummary& b) { return a.uid < b.uid; });
    fillDeliveryTimes(listing);
    return listing;
  });
}

// A message's INTERNALDATE never changes, and asking for it costs the server
// far more than the flags do (Dovecot takes four times as long for a large
// folder), so it is asked for once per message: for the UIDs this
// connection has not seen before, in one more round when there are any.
void ImapConnection::fillDeliveryTimes(FolderListing& listing) {
  if (deliveryTimesValidity_ != listing.uidValidity) {
    deliveryTimes_.clear();
    deliveryTimesValidity_ = listing.uidValidity;
  }
  mailimap_set* missing = mailimap_set_new_empty();
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  for (const MessageSummary& m : listing.messages) {
    if (deliveryTimes_.count(m.uid) != 0) continue;
    if (first != 0 && m.uid == last + 1) {
      last = m.uid;
      continue;
    }
    if (first != 0) mailimap_set_add_interval(missing, first, last);
    first = last = m.uid;
  }
  if (first != 0) mailimap_set_add_interval(missing, first, last);

  if (first != 0) {
    FetchRequest request(missing);
    request.add(mailimap_fetch_att_new_uid());
    request.add(mailimap_fetch_att_new_internaldate());
    int rc = mailimap_uid_fetch(session_, request.set, request.type, &request.result);
    if (rc != MAILIMAP_NO_ERROR) fail("UID FETCH", rc);
    for (clistiter* cur = clist_begin(request.result); cur != nullptr; cur = clist_next(cur)) {
      FetchedItem item = readFetch(static_cast<mailimap_msg_att*>(clist_content(cur)));
      if (item.uid != 0 && item.hasInternalDate) deliveryTimes_[item.uid] = item.internalDate;
    }
  } else {
    mailimap_set_free(missing);
  }

  std::size_t matched = 0;
  for (MessageSummary& m : listing.messages) {
    auto found = deliveryTimes_.find(m.uid);
    if (found == deliveryTimes_.end()) continue;
    m.internalDate = found->second;
    ++matched;
  }
  // Only the messages still in the folder are remembered.
  if (matched != deliveryTimes_.size()) {
    std::unordered_map<std::uint32_t, model::TimePoint> kept;
    kept.reserve(listing.messages.size());
    for (const MessageSummary& m : listing.messages) {
      if (deliveryTimes_.count(m.uid) != 0) kept.emplace(m.uid, m.internalDate);
    }
    deliveryTimes_.swap(kept);
  }
}

std::optional<std::string> ImapConnection::fetchRaw(std::uint32_t uidValidity, std::uint32_t uid) {
  return run([this, uidValidity, uid]() -> std::optional<std::string> {
    if (uidValidity != uidValidity_ || uid == 0) return std::nullopt;
    FetchRequest request(mailimap_set_new_single(uid));
    request.add(mailimap_fetch_att_new_uid());
    request.add(mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    int rc = mailimap_uid_fetch(session_, request.set, request.type, &request.result);
    // A server that refuses this one message (a damaged file on its side)
    // refuses it at every tick; the other messages must still be read.
    if (rc != MAILIMAP_NO_ERROR) fail("UID FETCH " + std::to_string(uid), rc, true);
    for (clistiter* cur = clist_begin(request.result); cur != nullptr; cur = clist_next(cur)) {
      FetchedItem item = readFetch(static_cast<mailimap_msg_att*>(clist_content(cur)));
      if (item.uid != uid || item.body == nullptr) continue;
      if (item.body->sec_body_part == nullptr) return std::string();
      return std::string(item.body->sec_body_part, item.body->sec_length);
    }
    return std::nullopt;
  });
}

bool ImapConnection::setSeen(std::uint32_t uidValidity, std::uint32_t uid, bool seen) {
  return run([this, uidValidity, uid, seen] {
    if (uidValidity != uidValidity_ || uid == 0) return false;
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_seen());
    // Not the .SILENT form: the server's answer, a FETCH with the new flags,
    // is what tells that the message still exists, in the same round.
    mailimap_store_att_flags* change =
        seen ? mailimap_store_att_flags_new_add_flags(flags) : mailimap_store_att_flags_new_remove_flags(flags);
    mailimap_set* set = mailimap_set_new_single(uid);
    int rc = mailimap_uid_store(session_, set, change);
    mailimap_set_free(set);
    mailimap_store_att_flags_free(change);
    if (rc != MAILIMAP_NO_ERROR) fail("UID STORE " + std::to_string(uid), rc);
    clist* answers = session_->imap_response_info != nullptr ? session_->imap_response_info->rsp_fetch_list : nullptr;
    for (clistiter* cur = answers != nullptr ? clist_begin(answers) : nullptr; cur != nullptr; cur = clist_next(cur)) {
      FetchedItem item = readFetch(static_cast<mailimap_msg_att*>(clist_content(cur)));
      if (item.uid == uid) return true;
    }
    return false;
  });
}

}  // namespace trevasse::mailstore::imap
