// trevasse-signin [--browser] [--transport] PROFILE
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
#include "signin/BrowserSignIn.h"
#include "signin/DeviceSignIn.h"

namespace {

// Goes to standard output for --help and to standard error for a wrong command line; the options
// named here have to match those that main compares.
constexpr const char* kUsage =
    "usage: trevasse-signin [--browser] [--transport] PROFILE\n"
    "  Signs the profile in (OAuth 2.0 device sign-in) and keeps the tokens in its\n"
    "  OAuth2TokenFile.\n"
    "  --browser    sign in through a browser on this machine instead (the\n"
    "               authorization code with PKCE, redirected to 127.0.0.1)\n"
    "  --transport  sign in the mail transport's own account (the\n"
    "               TransportOAuth2... keys)\n";

// How long the browser sign-in waits for the person to finish.
constexpr std::chrono::seconds kBrowserWait{600};

}  // namespace

// Exits with 0 after a sign-in or --help, 1 when the profile or the sign-in fails, and 2 for a
// wrong command line. Nothing is loaded until the whole command line has been read.
int main(int argc, char** argv) {
  using namespace trevasse;
  bool forTransport = false;
  bool withBrowser = false;
  std::string profileName;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes effect when it is reached, so a wrong argument before it still ends with status 2.
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--transport") {
      forTransport = true;
    } else if (arg == "--browser") {
      // Options and the name may come in any order. An argument that begins with '-' is never
      // taken as the name, and a second name falls through to the usage text.
      withBrowser = true;
    } else if (!arg.starts_with("-") && profileName.empty()) {
      profileName = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Also catches an empty argument, which the loop accepts as a name but which leaves profileName
  // empty.
  if (profileName.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const mailstore::Profile profile =
        mailstore::loadProfile(platform::settingsDirectory(), profileName);
    // `forTransport` chooses which of the profile's two accounts is meant; nothing comes back when
    // that one does not use oauth2.
    const std::optional<oauth::OAuthSettings> settings =
        mailstore::oauthSettingsOf(profile, forTransport);
    if (!settings) {
      std::cerr << "trevasse-signin: " << profile.name << ": the profile's "
                << (forTransport ? "TransportAuth" : "Auth") << " is not oauth2\n";
      return 1;
    }
    oauth::AuthorizationServer server(*settings);
    // Both ways give the same kind of outcome, so the report below serves either. Only the device
    // sign-in has to pause between polls, and it does so by sleeping on this thread.
    const base::Outcome signedIn =
        withBrowser ? signin::signInWithBrowser(server, std::cout, kBrowserWait)
                    : signin::signInOnDevice(server, std::cout, [](std::chrono::seconds wait) {
                        std::this_thread::sleep_for(wait);
                      });
    if (signedIn.failed()) {
      std::cerr << "trevasse-signin: " << signedIn.reason() << "\n";
      return 1;
    }
    return 0;
  } catch (const model::MessagingError& error) {
    // Reported in the same form and with the same status as a failed outcome.
    std::cerr << "trevasse-signin: " << error.what() << "\n";
    return 1;
  }
}
