/*
 * Keeps the tokens of a sign-in in a JSON file and reads the client secret from another. Both
 * reads go through readPrivateFile and hand its failures on unchanged. It also words the start of
 * every reason, which the rest of the library shares.
 */
#include "oauth/TokenFile.h"

#include <nlohmann/json.hpp>

#include "oauth/PrivateFile.h"
#include "platform/AtomicFile.h"

namespace trevasse::oauth {

std::string oauthWhat(const OAuthSettings& settings) { return "oauth: " + settings.profileName; }

std::string signInExpired(const OAuthSettings& settings) {
  return oauthWhat(settings) + ": the sign-in has expired; run trevasse-signin " +
         settings.profileName;
}

// Only the refresh token is required. Without the other fields the access token stays empty and
// its expiry at the epoch, so TokenKeeper fetches a new one.
base::Outcome readTokenFile(const OAuthSettings& settings, Tokens& tokens) {
  std::string content;
  if (base::Outcome read =
          readPrivateFile(settings.tokenFile, oauthWhat(settings), "a token file", content);
      read.failed()) {
    return read;
  }
  const std::string which = oauthWhat(settings) + ": " + settings.tokenFile.string() + ": ";
  // The parser's own message could quote the file, and with it a token.
  const nlohmann::json json = nlohmann::json::parse(content, nullptr, false);
  // The order matters: operator[] on a const object must not be used with a key that is missing.
  if (!json.is_object() || !json.contains("refresh_token") || !json["refresh_token"].is_string() ||
      json["refresh_token"].get<std::string>().empty()) {
    return base::Outcome::permanent(which + "not a token file; run trevasse-signin " +
                                    settings.profileName);
  }
  // Cleared only after the checks, so a failed read leaves the caller's tokens alone and a good
  // one leaves no old values behind.
  tokens = {};
  tokens.refreshToken = json["refresh_token"].get<std::string>();
  if (json.contains("access_token") && json["access_token"].is_string())
    tokens.accessToken = json["access_token"].get<std::string>();
  if (json.contains("expires_at") && json["expires_at"].is_number_integer()) {
    tokens.accessExpiry =
        Clock::time_point(std::chrono::seconds(json["expires_at"].get<long long>()));
  }
  return base::Outcome::done();
}

base::Outcome writeTokenFile(const OAuthSettings& settings, const Tokens& tokens) {
  // The expiry is cut to whole seconds: 10.9 is stored as 10, so a token read back never seems to
  // last longer.
  const nlohmann::json json = {{"refresh_token", tokens.refreshToken},
                               {"access_token", tokens.accessToken},
                               {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                                  tokens.accessExpiry.time_since_epoch())
                                                  .count()}};
  // The replacement keeps the bits of the file it replaces; a token file that
  // someone opened up for others is closed again first.
  std::error_code ignored;
  // This fails when there is no token file yet, as at a first sign-in, and that is no reason to
  // stop.
  std::filesystem::permissions(
      settings.tokenFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      ignored);
  if (const std::error_code error =
          platform::writeFileAtomically(settings.tokenFile, json.dump() + "\n", 0600)) {
    return base::Outcome::transient(oauthWhat(settings) + ": " + settings.tokenFile.string() +
                                    ": " + error.message());
  }
  return base::Outcome::done();
}

base::Outcome readClientSecret(const OAuthSettings& settings, std::string& secret) {
  secret.clear();
  // Done with an empty secret marks a public client; post() then sends no client_secret.
  if (settings.clientSecretFile.empty()) return base::Outcome::done();
  base::Outcome read = readPrivateFile(settings.clientSecretFile, oauthWhat(settings),
                                       "a client secret file", secret);
  if (read.failed()) return read;
  // Editors often end a file with a line break, which is not part of the secret: "abc\r\n" gives
  // "abc". Text without a line break is kept whole.
  if (const std::size_t end = secret.find_first_of("\r\n"); end != std::string::npos)
    secret.resize(end);
  return base::Outcome::done();
}

}  // namespace trevasse::oauth
