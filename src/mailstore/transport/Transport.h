#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Outcome.h"
#include "model/PasswordReader.h"

namespace trevasse::oauth {
class AccessTokens;
}  // namespace trevasse::oauth

namespace trevasse::mailstore::transport {

// Hands built mail on to its recipients.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the message bytes (as buildMessage gives them) from envelopeFrom
  // (empty: the null sender) to every address in recipients. An address with
  // CR or LF, or one that begins with "-", is refused before anything is sent.
  // Done when the transport took the mail for every recipient; transient when
  // trying again later may help (a server down, a 4xx reply, a full disk);
  // permanent when it cannot in this run (a 5xx reply, a refused address).
  // A failure's reason reads "send: <recipient or server>: <why>", on one
  // line and never with a credential in it.
  virtual base::Outcome send(const std::string& envelopeFrom,
                             const std::vector<std::string>& recipients,
                             std::string_view message) = 0;
};

// The checks every transport makes before it sends: a permanent refusal, or
// done. `server` names the transport in the refusal of an empty recipient list.
base::Outcome checkEnvelope(std::string_view server, const std::string& envelopeFrom,
                            const std::vector<std::string>& recipients);

// What a transport needs besides its URL.
struct TransportSettings {
  // The profile the transport belongs to, for messages.
  std::string profileName;
  // Reads the password for the URL's user (from TransportPasswordFile or
  // PasswordFile) at each sending; empty: no authentication.
  model::PasswordReader password;
  // With an OAuth 2.0 sign-in: the access tokens the URL's user logs on
  // with (SASL OAUTHBEARER or XOAUTH2) instead of the password.
  std::shared_ptr<oauth::AccessTokens> tokens;
  // One more trusted certificate authority, besides the system's.
  std::optional<std::filesystem::path> caFile;
  std::chrono::seconds connectTimeout{30};
  // How long a server may keep us waiting for one reply.
  std::chrono::seconds responseTimeout{60};
  // The longest a whole transfer may take.
  std::chrono::seconds transferTimeout{600};
};

// The transport a profile's Transport text names:
//   smtp://[user@]host[:port]   SMTP with STARTTLS (plain only on a literal loopback address)
//   smtps://[user@]host[:port]  SMTP over TLS from the start
//   sendmail:/usr/sbin/sendmail the local mail program, run without a shell
//   maildir:/path or maildir:~/path  local delivery into a Maildir
// Throws model::ProfileError for an unknown scheme, a password in the URL,
// or a malformed URL; its text shows a server's address masked,
// so it never holds the password.
std::unique_ptr<Transport> makeTransport(std::string_view url, const TransportSettings& settings);

}  // namespace trevasse::mailstore::transport
