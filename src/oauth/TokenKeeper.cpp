#include "oauth/TokenKeeper.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/LogonBackoff.h"
#include "platform/TimeText.h"

namespace trevasse::oauth {

struct TokenKeeper::SignIn {
  // The station may log on to the store and send through the transport at
  // the same time; one refresh at a time keeps the file consistent.
  std::mutex mutex;
  base::LogonBackoff backoff;
  // What the token file held when the last refresh failed, and how it failed.
  Tokens failedWith;
  base::Outcome lastFailure = base::Outcome::done();
};

// The session makes its keepers anew at every log-on, so a pause kept in
// one keeper would end with the log-on that failed. A station has a sign-in
// or two, and a changed profile brings new settings, which start without a
// pause, so the few entries are kept for the whole run.
std::shared_ptr<TokenKeeper::SignIn> TokenKeeper::signInOf(const OAuthSettings& settings) {
  static std::mutex mutex;
  static std::vector<std::pair<OAuthSettings, std::shared_ptr<SignIn>>> known;
  const std::lock_guard lock(mutex);
  for (const auto& [its, signIn] : known) {
    if (its == settings) return signIn;
  }
  return known.emplace_back(settings, std::make_shared<SignIn>()).second;
}

TokenKeeper::TokenKeeper(OAuthSettings settings, AuthorizationServer::Now now,
                         std::chrono::seconds margin)
    : server_(settings, now), now_(std::move(now)), margin_(margin), signIn_(signInOf(settings)) {}

// An empty token is never the one kept, so nothing is taken for refused.
base::Outcome TokenKeeper::current(std::string& token) { return renewed({}, token); }

base::Outcome TokenKeeper::renewed(const std::string& refused, std::string& token) {
  const std::lock_guard lock(signIn_->mutex);
  Tokens tokens;
  if (base::Outcome read = readTokenFile(server_.settings(), tokens); read.failed()) return read;
  // Another connection may have renewed it already.
  if (!tokens.accessToken.empty() && tokens.accessToken != refused &&
      tokens.accessExpiry - margin_ > now_()) {
    token = tokens.accessToken;
    return base::Outcome::done();
  }
  if (pausing(tokens)) return stillFailing();
  base::Outcome refreshed = refresh(tokens, token);
  if (refreshed.ok()) {
    signIn_->backoff.succeeded();
  } else {
    signIn_->backoff.refused(now_(), server_.settings().retryBase);
    signIn_->failedWith = tokens;
    signIn_->lastFailure = refreshed;
  }
  return refreshed;
}

// A new sign-in changes the refresh token, and trevasse-signin writes the
// file as a whole, so any difference from what the failed refresh read is
// a person's doing and worth a try at once.
bool TokenKeeper::pausing(const Tokens& tokens) const {
  return !signIn_->backoff.allows(now_()) && tokens == signIn_->failedWith;
}

base::Outcome TokenKeeper::stillFailing() const {
  const Clock::time_point now = now_();
  const base::Outcome& last = signIn_->lastFailure;
  return base::Outcome::failure(last.reason() + "; next try at " +
                                    platform::clockText(signIn_->backoff.nextTry().value_or(now),
                                                        now, platform::ClockPrecision::Seconds),
                                last.permanent());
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
