#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trevasse::mailstore::imap {

// When a step must be done by, and whom to ask whether the program is
// shutting down meanwhile. Every wait on the network goes through one.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  // May be empty; answers true once the program wants to end.
  const std::function<bool()>* shutdownRequested = nullptr;
  // May be -1; a descriptor that becomes readable when the wait must end at
  // once (a watch on the folder that is being stopped), where the slice of
  // the shutdown check would cost up to a second.
  int stopDescriptor = -1;

  [[nodiscard]] bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// A failure on the wire. The connection turns it into an error text with the
// account and the command in it, and drops the connection.
class TransportError : public std::runtime_error {
 public:
  enum class Kind {
    Closed,    // EOF or a reset: the peer is gone
    Timeout,   // the deadline passed
    Shutdown,  // the program is ending
    Failed,    // anything else (no route, a TLS failure, an unknown host)
  };
  TransportError(Kind kind, const std::string& why) : std::runtime_error(why), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A TCP connection to the server, plain or under TLS, on a non-blocking
// socket: every read, write and handshake waits with poll for at most the
// deadline given, so a server that stalls or trickles cannot hold a call for
// longer than that. Closing never waits for the peer.
class ImapSocket {
 public:
  ImapSocket() = default;
  ~ImapSocket();
  ImapSocket(const ImapSocket&) = delete;
  ImapSocket& operator=(const ImapSocket&) = delete;

  // Connects to one of the host's addresses. Throws TransportError with a
  // text such as "cannot connect: Connection refused".
  void connect(const std::string& host, std::uint16_t port, const Deadline& deadline);

  // Runs the TLS handshake on the open connection. serverName is sent for a
  // host name (SNI), never for an address literal. The peer certificate is
  // not judged here; see peerCertificates().
  void startTls(const std::string& serverName, const Deadline& deadline);

  // The certificates the server presented, its own first, in DER.
  [[nodiscard]] std::vector<std::string> peerCertificates() const;

  // Reads what is there, at least one byte, into buffer; waits for it until
  // the deadline.
  std::size_t readSome(char* buffer, std::size_t capacity, const Deadline& deadline);

  void writeAll(std::string_view bytes, const Deadline& deadline);

  // Ends the connection at once: no TLS close notify, no waiting.
  void close();
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  [[nodiscard]] bool secured() const { return session_ != nullptr; }

 private:
  int fd_ = -1;
  void* session_ = nullptr;      // gnutls_session_t
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
};

}  // namespace trevasse::mailstore::imap
