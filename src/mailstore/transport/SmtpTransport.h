#pragma once

#include <string>

#include "mailstore/transport/Transport.h"

namespace trevasse::mailstore::transport {

// SMTP through libcurl. smtp:// insists on STARTTLS and refuses a server that
// does not offer it, unless the host is a literal loopback address (127.0.0.0/8
// or ::1), where plain SMTP is allowed; smtps:// speaks TLS from the start.
// Certificates and host names are always checked, against the system's
// authorities and the optional CAFile. A 5xx reply is a permanent failure; a
// 4xx reply and a connection that fails are transient. With access tokens in
// the settings the user logs on with one; a token the server refuses is
// renewed once and the copy sent again.
class SmtpTransport final : public Transport {
 public:
  // url as in the profile (its user, if any, authenticates with
  // settings.password). Throws model::ProfileError for a URL that is not
  // smtp:// or smtps://, has no host, or holds a password.
  SmtpTransport(std::string_view url, TransportSettings settings);

  base::Outcome send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                     std::string_view message) override;

  // Whether host (as written in a URL, IPv6 in brackets) is a literal loopback
  // address, by the station's one rule (platform::isLiteralLoopbackHost). A
  // name such as "localhost" is not, so it gets no exemption from STARTTLS.
  static bool isLiteralLoopback(std::string_view host);

 private:
  // One attempt, logging on with `bearer` when it is not empty; `loginDenied`
  // tells a refused log-on from every other failure.
  base::Outcome sendOnce(const std::string& envelopeFrom,
                         const std::vector<std::string>& recipients, std::string_view message,
                         const std::string& bearer, bool& loginDenied);

  std::string url_;     // without the user
  std::string user_;    // decoded
  std::string server_;  // the host, for error texts
  bool implicitTls_ = false;
  bool loopback_ = false;
  TransportSettings settings_;
};

}  // namespace trevasse::mailstore::transport
