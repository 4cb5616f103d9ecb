#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trevasse::mailstore::imap {

// How the connection is secured: TLS from the first byte (imaps://), or a
// plain start that switches to TLS with STARTTLS (imap://).
enum class Transport { ImplicitTls, StartTls };

// A store address of the form imaps://user@host:993/INBOX or
// imap://user@host/INBOX (ports 993 and 143 by default, folder INBOX).
struct ImapUrl {
  Transport transport = Transport::StartTls;
  std::string user;  // percent-decoded
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string mailbox;  // percent-decoded

  // "imaps://fax@mail.example.com:993/INBOX": for error texts. The URL never
  // holds a password, so this text never does either.
  [[nodiscard]] std::string text() const;
  // "fax@mail.example.com:993": who is logging on where.
  [[nodiscard]] std::string account() const;
};

// Parses a store address of the profile named (for messages). Throws
// model::ProfileError for one that is not a usable IMAP
// address, and for one that carries a password: the password belongs in the
// profile's PasswordFile. The message shows the address masked.
ImapUrl parseImapUrl(std::string_view url, std::string_view profileName = {});

// Whether host may be spoken to without TLS: only a literal loopback address
// (127.0.0.0/8 or ::1) may, by the station's one rule for that
// (platform::isLiteralLoopbackHost); a name such as "localhost" does not.
bool isLoopbackLiteral(const std::string& host);

// Whether host is an IPv4 or IPv6 literal rather than a name.
bool isAddressLiteral(const std::string& host);

}  // namespace trevasse::mailstore::imap
