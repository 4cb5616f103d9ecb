// trevasse-signin [--transport] PROFILE
//
// Signs the station in to the authorization server of a profile whose Auth is
// oauth2, and keeps the tokens in its OAuth2TokenFile for the station.

#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "mailstore/Profiles.h"
#include "model/MessagingError.h"
#include "oauth/AuthorizationServer.h"
#include "platform/Paths.h"
#include "signin/DeviceSignIn.h"

namespace {

constexpr const char* kUsage =
    "usage: trevasse-signin [--transport] PROFILE\n"
    "  Signs the profile in (OAuth 2.0 device sign-in) and keeps the tokens in its\n"
    "  OAuth2TokenFile. --transport signs in the mail transport's own account\n"
    "  (the TransportOAuth2... keys).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace trevasse;
  bool forTransport = false;
  std::string profileName;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--transport") {
      forTransport = true;
    } else if (!arg.starts_with("-") && profileName.empty()) {
      profileName = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (profileName.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const mailstore::Profile profile =
        mailstore::loadProfile(platform::settingsDirectory(), profileName);
    const std::optional<oauth::OAuthSettings> settings =
        mailstore::oauthSettingsOf(profile, forTransport);
    if (!settings) {
      std::cerr << "trevasse-signin: " << profile.name << ": the profile's "
                << (forTransport ? "TransportAuth" : "Auth") << " is not oauth2\n";
      return 1;
    }
    oauth::AuthorizationServer server(*settings);
    const base::Outcome signedIn = signin::signInOnDevice(
        server, std::cout, [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); });
    if (signedIn.failed()) {
      std::cerr << "trevasse-signin: " << signedIn.reason() << "\n";
      return 1;
    }
    return 0;
  } catch (const model::MessagingError& error) {
    std::cerr << "trevasse-signin: " << error.what() << "\n";
    return 1;
  }
}
