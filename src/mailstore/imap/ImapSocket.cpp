#include "mailstore/imap/ImapSocket.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mailstore/imap/ImapUrl.h"

namespace trevasse::mailstore::imap {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = TransportError::Kind;

// A wait is cut into slices of at most this much, so that a shutdown request
// is noticed within a second even while the server keeps silent.
constexpr std::chrono::milliseconds kSlice{1000};

// Whether a failed call only means "not now": the socket has no room or no
// data yet, or a signal came first. This is the one place that knows of
// EINTR: a signal never ends a wait, which goes on until the same deadline.
bool mustWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Waits until fd is ready for events or the deadline passes.
void waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    if (deadline.shutdownRequested != nullptr && *deadline.shutdownRequested &&
        (*deadline.shutdownRequested)()) {
      throw TransportError(Kind::Shutdown, "the program is shutting down");
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
    if (left.count() <= 0) throw TransportError(Kind::Timeout, "no answer in time");
    pollfd pfds[2] = {{fd, events, 0}, {deadline.stopDescriptor, POLLIN, 0}};
    const nfds_t count = deadline.stopDescriptor >= 0 ? 2 : 1;
    int ready = ::poll(pfds, count, static_cast<int>(std::min(left, kSlice).count()));
    if (ready < 0) {
      if (mustWait(errno)) continue;
      throw TransportError(Kind::Failed, std::string("poll: ") + std::strerror(errno));
    }
    if (count == 2 && pfds[1].revents != 0) {
      throw TransportError(Kind::Shutdown, "the watch is being stopped");
    }
    // An error or hang-up also ends the wait: the read or write that follows
    // reports it.
    if (ready > 0) return;
  }
}

gnutls_session_t tls(void* session) { return static_cast<gnutls_session_t>(session); }

bool isClosedError(int error) {
  return error == ECONNRESET || error == EPIPE || error == ECONNABORTED || error == ENOTCONN;
}

}  // namespace

ImapSocket::~ImapSocket() { close(); }

void ImapSocket::connect(const std::string& host, std::uint16_t port, const Deadline& deadline) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  if (rc != 0) {
    throw TransportError(Kind::Failed, std::string("cannot find the host: ") + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(addresses, &freeaddrinfo);

  std::string why = "no address";
  Kind kind = Kind::Failed;
  for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      address->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        try {
          waitFor(fd, POLLOUT, deadline);
        } catch (const TransportError& failure) {
          ::close(fd);
          if (failure.kind() == Kind::Timeout) {
            throw TransportError(Kind::Timeout, "cannot connect: no answer in time");
          }
          throw;
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    if (error == 0) {
      fd_ = fd;
      return;
    }
    why = std::strerror(error);
    kind = error == ECONNREFUSED ? Kind::Closed : Kind::Failed;
    ::close(fd);
  }
  throw TransportError(kind, "cannot connect: " + why);
}

void ImapSocket::startTls(const std::string& serverName, const Deadline& deadline) {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    throw TransportError(Kind::Failed, "TLS: cannot be set up");
  }
  credentials_ = credentials;
  // GNUTLS_NO_SIGNAL: a write to a peer that has gone must fail with EPIPE,
  // not raise SIGPIPE, whose default action ends the program.
  if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) < 0) {
    throw TransportError(Kind::Failed, "TLS: cannot be set up");
  }
  session_ = session;
  if (gnutls_set_default_priority(session) < 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
    throw TransportError(Kind::Failed, "TLS: cannot be set up");
  }
  // The server name lets a server of several names present the right
  // certificate; an address is never sent as a name.
  if (!serverName.empty() && !isAddressLiteral(serverName)) {
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  gnutls_transport_set_int(session, fd_);
  for (;;) {
    int rc = gnutls_handshake(session);
    if (rc == GNUTLS_E_SUCCESS) return;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      try {
        waitFor(fd_, gnutls_record_get_direction(session) == 0 ? POLLIN : POLLOUT, deadline);
      } catch (const TransportError& failure) {
        if (failure.kind() == Kind::Timeout) {
          throw TransportError(Kind::Timeout, "TLS handshake: no answer in time");
        }
        throw;
      }
      continue;
    }
    // A warning alert does not end the handshake, but a peer that sends
    // nothing else must not keep it going past the deadline.
    if (gnutls_error_is_fatal(rc) == 0) {
      if (deadline.passed())
        throw TransportError(Kind::Timeout, "TLS handshake: no answer in time");
      continue;
    }
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PUSH_ERROR ||
        rc == GNUTLS_E_PULL_ERROR) {
      throw TransportError(Kind::Closed, "TLS handshake failed: the connection was closed");
    }
    throw TransportError(Kind::Failed, std::string("TLS handshake failed: ") + gnutls_strerror(rc));
  }
}

std::vector<std::string> ImapSocket::peerCertificates() const {
  std::vector<std::string> chain;
  if (session_ == nullptr) return chain;
  unsigned count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(tls(session_), &count);
  for (unsigned i = 0; certificates != nullptr && i < count; ++i) {
    chain.emplace_back(reinterpret_cast<const char*>(certificates[i].data), certificates[i].size);
  }
  return chain;
}

std::size_t ImapSocket::readSome(char* buffer, std::size_t capacity, const Deadline& deadline) {
  if (fd_ < 0) throw TransportError(Kind::Closed, "the connection was closed");
  for (;;) {
    if (session_ != nullptr) {
      ssize_t n = gnutls_record_recv(tls(session_), buffer, capacity);
      if (n > 0) return static_cast<std::size_t>(n);
      // A zero-byte read is the end of the stream, never progress: taking it
      // for progress is how a client spins for ever on a dropped server.
      if (n == 0) throw TransportError(Kind::Closed, "the connection was closed");
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        waitFor(fd_, POLLIN, deadline);
        continue;
      }
      if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) {
        if (deadline.passed()) throw TransportError(Kind::Timeout, "no answer in time");
        continue;
      }
      if (n == GNUTLS_E_PREMATURE_TERMINATION || n == GNUTLS_E_PULL_ERROR) {
        throw TransportError(Kind::Closed, "the connection was closed");
      }
      throw TransportError(Kind::Failed,
                           std::string("TLS: ") + gnutls_strerror(static_cast<int>(n)));
    }
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw TransportError(Kind::Closed, "the connection was closed");
    if (mustWait(errno)) {
      waitFor(fd_, POLLIN, deadline);
      continue;
    }
    if (isClosedError(errno)) throw TransportError(Kind::Closed, "the connection was closed");
    throw TransportError(Kind::Failed, std::string("read: ") + std::strerror(errno));
  }
}

void ImapSocket::writeAll(std::string_view bytes, const Deadline& deadline) {
  if (fd_ < 0) throw TransportError(Kind::Closed, "the connection was closed");
  while (!bytes.empty()) {
    ssize_t n;
    if (session_ != nullptr) {
      n = gnutls_record_send(tls(session_), bytes.data(), bytes.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        // GnuTLS keeps the record it has begun; the same bytes are handed
        // in again once the socket takes more.
        waitFor(fd_, POLLOUT, deadline);
        continue;
      }
      if (n < 0) {
        if (n == GNUTLS_E_PUSH_ERROR)
          throw TransportError(Kind::Closed, "the connection was closed");
        throw TransportError(Kind::Failed,
                             std::string("TLS: ") + gnutls_strerror(static_cast<int>(n)));
      }
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (mustWait(errno)) {
          waitFor(fd_, POLLOUT, deadline);
          continue;
        }
        if (isClosedError(errno)) throw TransportError(Kind::Closed, "the connection was closed");
        throw TransportError(Kind::Failed, std::string("write: ") + std::strerror(errno));
      }
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ImapSocket::close() {
  if (session_ != nullptr) gnutls_deinit(tls(session_));
  session_ = nullptr;
  if (credentials_ != nullptr) {
    gnutls_certificate_free_credentials(
        static_cast<gnutls_certificate_credentials_t>(credentials_));
  }
  credentials_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace trevasse::mailstore::imap
