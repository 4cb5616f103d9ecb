#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace trevasse::oauth {

// What the station and trevasse-signin need to know about one authorization
// server and one sign-in, taken from a profile (the OAuth2… keys, or the
// TransportOAuth2… keys for the mail transport where they differ). Paths are
// expanded already.
struct OAuthSettings {
  std::string profileName{};     // for the reasons of failures
  std::string tokenEndpoint{};   // https://…, or http:// on a loopback address
  std::string deviceEndpoint{};  // empty: the server offers no device sign-in
  // The browser sign-in's page; empty: the profile offers none.
  std::string authorizationEndpoint{};
  std::string clientId{};
  std::filesystem::path clientSecretFile{};  // empty: a public client, no secret
  std::string scope{};
  std::filesystem::path tokenFile{};
  std::filesystem::path caFile{};  // one more trusted authority; empty for none
  // The profile's RetryBase: the pause after a refresh that failed, doubled
  // with each further failure as for a refused log-on.
  std::chrono::seconds retryBase{60};
  // How long one request to the authorization server may take in all, so
  // that a server which takes the connection and then says nothing does
  // not hold the station's log-on for ever.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};

  friend bool operator==(const OAuthSettings&, const OAuthSettings&) = default;
};

// The first words of every reason this library gives: "oauth: PROFILE".
std::string oauthWhat(const OAuthSettings& settings);

// The reason of a refresh token the server no longer takes, which tells the
// reader what to do about it.
std::string signInExpired(const OAuthSettings& settings);

}  // namespace trevasse::oauth
