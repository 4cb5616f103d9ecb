#pragma once

#include <chrono>
#include <mutex>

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
class TokenKeeper final : public AccessTokens {
 public:
  explicit TokenKeeper(OAuthSettings settings, AuthorizationServer::Now now = Clock::now,
                       std::chrono::seconds margin = std::chrono::seconds(60));

  base::Outcome current(std::string& token) override;
  base::Outcome renewed(const std::string& refused, std::string& token) override;

 private:
  base::Outcome refresh(Tokens& tokens, std::string& token);

  // The station may log on to the store and send through the transport at
  // the same time; one refresh at a time keeps the file consistent.
  std::mutex mutex_;
  AuthorizationServer server_;
  AuthorizationServer::Now now_;
  std::chrono::seconds margin_;
};

}  // namespace trevasse::oauth
