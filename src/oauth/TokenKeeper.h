#pragma once

#include <chrono>
#include <memory>

#include "oauth/AccessTokens.h"
#include "oauth/AuthorizationServer.h"

namespace trevasse::oauth {

// Keeps the access token of one token file fresh through the refresh grant.
//
// The file is read at every call, so a new sign-in with trevasse-signin while
// the station runs is taken at the next log-on, without a restart. A token
// that expires within `margin` is renewed before it is used; a refresh token
// the server rotates is written to the file at once, before the new access
// token is handed out, so a crash never loses the only good refresh token.
// A refresh token the server rejects (invalid_grant) is a permanent failure
// whose reason says to run trevasse-signin; a server that cannot be reached
// is a transient one.
//
// A refresh that failed, in whatever way, is not tried again before a pause
// that starts at the profile's RetryBase and doubles with each further
// failure, as for a refused log-on; until then every caller hears the last
// failure's reason at once, with the time of the next try. The pause
// belongs to the sign-in, not to one keeper: every keeper of the same
// settings in this process shares it, so the store, the transport (and the
// alerts it sends) and a log-on that is tried again at the next tick, with
// keepers made anew, ask the token endpoint once per pause between them. A
// token file that is no longer as the failed refresh found it (a new
// sign-in) is taken at once.
class TokenKeeper final : public AccessTokens {
 public:
  explicit TokenKeeper(OAuthSettings settings, AuthorizationServer::Now now = Clock::now,
                       std::chrono::seconds margin = std::chrono::seconds(60));

  base::Outcome current(std::string& token) override;
  base::Outcome renewed(const std::string& refused, std::string& token) override;

 private:
  // What the keepers of one sign-in share for the whole run.
  struct SignIn;
  static std::shared_ptr<SignIn> signInOf(const OAuthSettings& settings);

  base::Outcome refresh(Tokens& tokens, std::string& token);
  // Whether the pause after a failed refresh still runs for `tokens`.
  [[nodiscard]] bool pausing(const Tokens& tokens) const;
  // The last failure again, with the time of the next try.
  [[nodiscard]] base::Outcome stillFailing() const;

  AuthorizationServer server_;
  AuthorizationServer::Now now_;
  std::chrono::seconds margin_;
  std::shared_ptr<SignIn> signIn_;
};

}  // namespace trevasse::oauth
