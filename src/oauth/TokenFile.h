#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/Outcome.h"
#include "oauth/OAuthSettings.h"

namespace trevasse::oauth {

using Clock = std::chrono::system_clock;

// What a sign-in leaves behind: the refresh token that stands for it, and the
// access token of the moment with the time it stops being good.
struct Tokens {
  std::string refreshToken{};
  std::string accessToken{};
  Clock::time_point accessExpiry{};

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The token file is a small JSON object
//   {"refresh_token": "…", "access_token": "…", "expires_at": SECONDS}
// (expires_at in seconds since the epoch). It is read only under the rule of
// readPrivateFile, and always replaced as a whole, 0600, so that a crash in
// the middle of a rotation leaves either the old tokens or the new ones.
base::Outcome readTokenFile(const OAuthSettings& settings, Tokens& tokens);
base::Outcome writeTokenFile(const OAuthSettings& settings, const Tokens& tokens);

// The client secret of the settings: the first line of OAuth2ClientSecretFile,
// read under the rule of readPrivateFile; empty when the settings name none.
base::Outcome readClientSecret(const OAuthSettings& settings, std::string& secret);

}  // namespace trevasse::oauth
