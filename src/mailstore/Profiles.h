#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Model.h"
#include "model/PasswordReader.h"
#include "oauth/OAuthSettings.h"
#include "platform/IniCheck.h"

namespace trevasse::mailstore {

// The file that holds the component's profiles, in the settings directory.
inline constexpr const char* kProfilesFileName = "profiles.ini";

// How one connection of a profile logs on, as profiles.ini writes it: Auth
// ("password", the default, or "oauth2") and the OAuth2… keys.
struct AuthKeys {
  std::string auth;
  std::string tokenEndpoint;
  std::string deviceEndpoint;
  std::string authorizationEndpoint;
  std::string clientId;
  std::string clientSecretFile;
  std::string scope;
  std::string tokenFile;
};

// One profile of profiles.ini, its values as written there (paths not yet
// expanded). Keys that the profile does not name are empty, except Outbox and
// Sent, which have their defaults.
struct Profile {
  std::string name;
  std::string store;
  std::string transport;
  std::string from;
  std::string addressBook;
  std::string passwordFile;
  std::string transportPasswordFile;
  std::string caFile;
  // The store's keys, and the transport's (the same keys with a "Transport"
  // prefix), which are empty where the profile leaves them to the store's.
  AuthKeys storeAuth;
  AuthKeys transportAuth;
  std::string outbox = "maildir:~/.local/share/trevasse/Outbox";
  std::string sent = "maildir:~/.local/share/trevasse/Sent";
  // RetryBase: the pause before the first new try after the server refused
  // the log-on, in seconds (each further refusal doubles it, up to an hour).
  std::chrono::seconds retryBase = model::Session::kDefaultLogonRetryBase;
  // AlertTo: the address told of failures that need a person; empty: none.
  std::string alertTo;
  // How many days a copy is kept in Sent (SentDays); 0 keeps every copy.
  int sentDays = kDefaultSentDays;

  static constexpr int kDefaultSentDays = 30;
};

// The profile a log-on without a name takes ([Profiles] Default). Throws
// model::ProfileError when there is none.
std::string defaultProfileName(const std::filesystem::path& settingsDirectory);

// Reads the named profile (the name matches without regard to letter case).
// Throws model::ProfileError when it does not exist, lacks Store or
// Transport, writes a password into one of its addresses, or gives a
// RetryBase that is not a whole number of seconds from 1 to 86400, a
// SentDays that is no whole number of days, or an AlertTo that is no mail
// address.
Profile loadProfile(const std::filesystem::path& settingsDirectory, const std::string& name);

// What profiles.ini holds that the component takes otherwise than its writer
// may think, in [Profiles] and in each profile (see platform::IniFinding):
// a key no profile has, a line the engine cannot read, a SentDays, RetryBase,
// AlertTo or Auth that the log-on refuses or takes as its default. Nothing
// when the file is not there; the log-on says so.
std::vector<platform::IniFinding> checkProfilesFile(const std::filesystem::path& settingsDirectory);

// The OAuth 2.0 sign-in of the store's connection, or of the transport's
// (each of its keys the TransportOAuth2… one when given, else the store's);
// nothing when that connection logs on with a password. Throws
// model::ProfileError for an unknown Auth or a sign-in that lacks
// OAuth2TokenEndpoint, OAuth2ClientId or OAuth2TokenFile.
std::optional<oauth::OAuthSettings> oauthSettingsOf(const Profile& profile, bool forTransport);

// A path of the profile: a leading "~/" stands for the running user's home.
std::filesystem::path expandHome(std::string_view path);

// Whether an address ("imap://user:secret@host/...") carries a password.
bool addressCarriesPassword(std::string_view address);

// The password kept in a file: its first line. The file is accepted only when
// the running user owns it and no one else may read it, checked on the opened
// file itself. Throws model::MessagingError otherwise; the text of the error
// never holds any of the file's content.
std::string readPasswordFile(const std::filesystem::path& path);

// A reader that reads the password file at each call; an empty reader for
// an empty path (the profile names no password file).
model::PasswordReader passwordFileReader(const std::string& profilePath);

}  // namespace trevasse::mailstore
