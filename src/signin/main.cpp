// trevasse-signin [--browser [--wait SECONDS]] [--transport] PROFILE
//
// Signs the station in to the authorization server of a profile whose Auth is
// oauth2, and keeps the tokens in its OAuth2TokenFile for the station.

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mailstore/Profiles.h"
#include "model/MessagingError.h"
#include "oauth/AuthorizationServer.h"
#include "platform/Paths.h"
#include "signin/BrowserSignIn.h"
#include "signin/DeviceSignIn.h"

namespace {

constexpr const char* kUsage =
    "usage: trevasse-signin [--browser [--wait SECONDS]] [--transport] PROFILE\n"
    "  Signs the profile in (OAuth 2.0 device sign-in) and keeps the tokens in its\n"
    "  OAuth2TokenFile.\n"
    "  --browser    sign in through a browser on this machine instead (the\n"
    "               authorization code with PKCE, redirected to 127.0.0.1)\n"
    "  --wait SECONDS\n"
    "               how long the browser sign-in waits for the browser's\n"
    "               answer (300 unless given)\n"
    "  --transport  sign in the mail transport's own account (the\n"
    "               TransportOAuth2... keys)\n";

// The longest wait one may ask for: a day.
constexpr long long kLongestWait = 24 * 60 * 60;

// A whole number of seconds from 1 to kLongestWait; nothing for any other text.
std::optional<std::chrono::seconds> secondsOf(std::string_view text) {
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > kLongestWait) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trevasse;
  bool forTransport = false;
  bool withBrowser = false;
  std::optional<std::chrono::seconds> browserWait;
  std::string profileName;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--transport") {
      forTransport = true;
    } else if (arg == "--browser") {
      withBrowser = true;
    } else if (arg == "--wait" && i + 1 < argc && secondsOf(argv[i + 1])) {
      browserWait = secondsOf(argv[++i]);
    } else if (!arg.starts_with("-") && profileName.empty()) {
      profileName = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Only the browser sign-in waits for the person; the device sign-in ends
  // when the authorization server says its code has expired.
  if (profileName.empty() || (browserWait && !withBrowser)) {
    std::cerr << kUsage;
    return 2;
  }
  signin::BrowserWait waitForBrowser;
  if (browserWait) waitForBrowser.whole = *browserWait;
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
    const base::Outcome signedIn =
        withBrowser ? signin::signInWithBrowser(server, std::cout, waitForBrowser)
                    : signin::signInOnDevice(server, std::cout, [](std::chrono::seconds wait) {
                        std::this_thread::sleep_for(wait);
                      });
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
