#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Outcome.h"
#include "oauth/OAuthSettings.h"
#include "oauth/TokenFile.h"

namespace trevasse::oauth {

// The token endpoint's answer to one grant.
struct GrantReply {
  // Done when tokens came; a permanent failure when the server refused the
  // grant, a transient one when it could not be asked or failed itself.
  base::Outcome outcome = base::Outcome::done();
  // The server's error code when it refused ("invalid_grant",
  // "authorization_pending", "slow_down", "access_denied", "expired_token").
  std::string error;
  // The new tokens; refreshToken is empty when the server sent none (it keeps
  // the one that was used).
  Tokens tokens;
};

// The device endpoint's answer (RFC 8628, section 3.2).
struct DeviceAuthorization {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;  // empty when the server gives none
  std::chrono::seconds expiresIn{0};
  std::chrono::seconds interval{5};
};

// The authorization server of one sign-in, spoken to over HTTPS with the
// certificate and the host name checked (plain HTTP only on a literal loopback
// address, where the traffic never leaves the machine). Every reason begins
// "oauth: PROFILE: " and never holds a token, a code or the client secret.
class AuthorizationServer {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit AuthorizationServer(OAuthSettings settings, Now now = Clock::now);

  // The refresh grant (RFC 6749, section 6).
  GrantReply refresh(const std::string& refreshToken);
  // The device authorization request, and one poll of the token endpoint
  // for its device code (RFC 8628, sections 3.1 and 3.4).
  base::Outcome authorizeDevice(DeviceAuthorization& authorization);
  GrantReply pollDevice(const std::string& deviceCode);
  // The authorization code grant with the PKCE verifier (RFC 7636).
  GrantReply exchangeCode(const std::string& code, const std::string& verifier,
                          const std::string& redirectUri);

  [[nodiscard]] const OAuthSettings& settings() const { return settings_; }

 private:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct HttpReply {
    long status = 0;
    std::string body;
  };
  base::Outcome post(const std::string& endpoint, const char* which, Fields fields,
                     HttpReply& reply);
  GrantReply grant(Fields fields);

  OAuthSettings settings_;
  Now now_;
};

}  // namespace trevasse::oauth
