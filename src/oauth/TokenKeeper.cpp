#include "oauth/TokenKeeper.h"

namespace trevasse::oauth {

TokenKeeper::TokenKeeper(OAuthSettings settings, AuthorizationServer::Now now,
                         std::chrono::seconds margin)
    : server_(std::move(settings), now), now_(std::move(now)), margin_(margin) {}

// An empty token is never the one kept, so nothing is taken for refused.
base::Outcome TokenKeeper::current(std::string& token) { return renewed({}, token); }

base::Outcome TokenKeeper::renewed(const std::string& refused, std::string& token) {
  const std::lock_guard lock(mutex_);
  Tokens tokens;
  if (base::Outcome read = readTokenFile(server_.settings(), tokens); read.failed()) return read;
  // Another connection may have renewed it already.
  if (!tokens.accessToken.empty() && tokens.accessToken != refused &&
      tokens.accessExpiry - margin_ > now_()) {
    token = tokens.accessToken;
    return base::Outcome::done();
  }
  return refresh(tokens, token);
}

base::Outcome TokenKeeper::refresh(Tokens& tokens, std::string& token) {
  GrantReply reply = server_.refresh(tokens.refreshToken);
  if (reply.outcome.failed()) {
    if (reply.error == "invalid_grant") {
      return base::Outcome::permanent(signInExpired(server_.settings()));
    }
    return reply.outcome;
  }
  if (reply.tokens.refreshToken.empty()) reply.tokens.refreshToken = tokens.refreshToken;
  // A rotated refresh token replaces the old one, which the server may no
  // longer take, before anything else happens.
  if (base::Outcome written = writeTokenFile(server_.settings(), reply.tokens); written.failed()) {
    return written;
  }
  token = reply.tokens.accessToken;
  return base::Outcome::done();
}

}  // namespace trevasse::oauth
