#include "mailstore/Profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/FileCalls.h"
#include "base/WholeFile.h"
#include "model/MessagingError.h"
#include "oauth/PrivateFile.h"
#include "platform/AddressText.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

constexpr std::size_t kValueRoom = 4096;
// A default no profile value can hold, telling a missing key from an empty one.
constexpr const char* kMissing = "\x01";

// Whether profiles.ini has a "[name]" section; the INI engine itself answers
// only for keys.
bool hasSection(const std::filesystem::path& file, std::string_view name) {
  std::string content;
  if (base::readWholeFile(file, content)) return false;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view text = platform::trimBlanks(line);
    if (!text.empty() && text.back() == '\r')
      text = platform::trimBlanks(text.substr(0, text.size() - 1));
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
        platform::equalsIgnoringCase(platform::trimBlanks(text.substr(1, text.size() - 2)), name)) {
      return true;
    }
  }
  return false;
}

// SentDays: a whole number of days from 0 on. Anything else is refused
// rather than taken for the default: a misread value would remove copies the
// user meant to keep.
int daysToKeep(const std::string& profileName, const std::string& text) {
  constexpr int kMost = 100000;  // some 270 years: as good as keeping all
  const std::optional<std::uint64_t> days = platform::wholeNumber(text, kMost);
  if (!days) {
    throw model::ProfileError("logon: " + profileName + ": SentDays: \"" +
                              platform::escapeForLog(text) +
                              "\" is not a number of days (0 keeps every sent copy)");
  }
  return static_cast<int>(*days);
}

// AlertTo: one bare address, user@host. Anything else would only show as a
// refused copy once the first alert is due, long after the set-up.
std::string alertAddressOf(const std::string& profile, std::string_view text) {
  const std::string address{platform::trimBlanks(text)};
  const std::size_t at = address.find('@');
  const bool plain = std::none_of(address.begin(), address.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == '"';
  });
  if (address.empty() || (plain && at != std::string::npos && at > 0 && at + 1 < address.size() &&
                          address.find('@', at + 1) == std::string::npos)) {
    return address;
  }
  throw model::ProfileError("logon: " + profile + ": AlertTo: \"" + address +
                            "\" is not one mail address (user@host)");
}

// RetryBase: a whole number of seconds, 1 or more.
std::chrono::seconds retryBaseOf(const std::string& profile, std::string_view text) {
  // More than a day between tries would leave the station silent for good.
  constexpr std::uint64_t kMost = 86400;
  const std::optional<std::uint64_t> seconds = platform::wholeNumber(text, kMost + 1);
  if (!seconds || *seconds < 1 || *seconds > kMost) {
    throw model::ProfileError("logon: " + profile + ": RetryBase: \"" +
                              platform::escapeForLog(platform::trimBlanks(text)) +
                              "\" is not a number of seconds from 1 to 86400");
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace

std::string defaultProfileName(const std::filesystem::path& settingsDirectory) {
  const platform::IniFile file(settingsDirectory);
  std::string name = file.readValue("Profiles", "Default", "", kValueRoom, kProfilesFileName);
  if (name.empty()) {
    throw model::ProfileError("logon: " + (settingsDirectory / kProfilesFileName).string() +
                              ": no default profile ([Profiles] Default)");
  }
  return name;
}

Profile loadProfile(const std::filesystem::path& settingsDirectory, const std::string& name) {
  const std::filesystem::path path = settingsDirectory / kProfilesFileName;
  if (!std::filesystem::exists(path)) {
    throw model::ProfileError("logon: " + path.string() + ": no such file");
  }
  if (name.empty() || !hasSection(path, name)) {
    throw model::ProfileError("logon: " + name + ": no such profile in " + path.string());
  }
  const platform::IniFile file(settingsDirectory);
  const auto value = [&](const char* key, std::string& into) {
    std::string found = file.readValue(name, key, kMissing, kValueRoom, kProfilesFileName);
    if (found != kMissing) into = std::move(found);
  };
  Profile profile;
  profile.name = name;
  value("Store", profile.store);
  value("Transport", profile.transport);
  value("From", profile.from);
  value("AddressBook", profile.addressBook);
  value("PasswordFile", profile.passwordFile);
  value("TransportPasswordFile", profile.transportPasswordFile);
  value("CAFile", profile.caFile);
  value("Outbox", profile.outbox);
  value("Sent", profile.sent);
  std::string sentDays;
  value("SentDays", sentDays);
  if (!sentDays.empty()) profile.sentDays = daysToKeep(name, sentDays);
  value("AlertTo", profile.alertTo);
  profile.alertTo = alertAddressOf(name, profile.alertTo);
  std::string retryBase;
  value("RetryBase", retryBase);
  if (!retryBase.empty()) profile.retryBase = retryBaseOf(name, retryBase);
  for (const auto& [prefix, keys] : {std::pair{std::string(), &profile.storeAuth},
                                     std::pair{std::string("Transport"), &profile.transportAuth}}) {
    value((prefix + "Auth").c_str(), keys->auth);
    value((prefix + "OAuth2TokenEndpoint").c_str(), keys->tokenEndpoint);
    value((prefix + "OAuth2DeviceEndpoint").c_str(), keys->deviceEndpoint);
    value((prefix + "OAuth2AuthorizationEndpoint").c_str(), keys->authorizationEndpoint);
    value((prefix + "OAuth2ClientId").c_str(), keys->clientId);
    value((prefix + "OAuth2ClientSecretFile").c_str(), keys->clientSecretFile);
    value((prefix + "OAuth2Scope").c_str(), keys->scope);
    value((prefix + "OAuth2TokenFile").c_str(), keys->tokenFile);
  }

  for (const auto& [key, address] :
       {std::pair{"Store", &profile.store}, std::pair{"Transport", &profile.transport}}) {
    if (address->empty())
      throw model::ProfileError("logon: " + name + ": the profile has no " + key);
  }
  for (const auto& [key, address] :
       {std::pair{"Store", &profile.store}, std::pair{"Transport", &profile.transport},
        std::pair{"Outbox", &profile.outbox}, std::pair{"Sent", &profile.sent}}) {
    if (addressCarriesPassword(*address)) {
      std::string kind(key);
      kind.front() = static_cast<char>(kind.front() - 'A' + 'a');  // "Store": "store"
      throw model::ProfileError(
          "logon: " +
          platform::invalidAddressText(platform::addressKind(*address, kind), name, *address,
                                       "a password in the address is refused (use PasswordFile)"));
    }
  }
  return profile;
}

std::optional<oauth::OAuthSettings> oauthSettingsOf(const Profile& profile, bool forTransport) {
  const auto pick = [&](std::string AuthKeys::*key) -> const std::string& {
    const std::string& own = profile.transportAuth.*key;
    return forTransport && !own.empty() ? own : profile.storeAuth.*key;
  };
  const std::string prefix = forTransport ? "Transport" : "";
  const std::string& auth = pick(&AuthKeys::auth);
  if (auth.empty() || platform::equalsIgnoringCase(auth, "password")) return std::nullopt;
  if (!platform::equalsIgnoringCase(auth, "oauth2")) {
    throw model::ProfileError("logon: " + profile.name + ": " + prefix + "Auth: \"" + auth +
                              "\" is neither password nor oauth2");
  }
  oauth::OAuthSettings settings;
  settings.profileName = profile.name;
  settings.tokenEndpoint = pick(&AuthKeys::tokenEndpoint);
  settings.deviceEndpoint = pick(&AuthKeys::deviceEndpoint);
  settings.authorizationEndpoint = pick(&AuthKeys::authorizationEndpoint);
  settings.clientId = pick(&AuthKeys::clientId);
  settings.scope = pick(&AuthKeys::scope);
  // A refresh the token endpoint failed waits the same pause as a refused log-on.
  settings.retryBase = profile.retryBase;
  if (const std::string& file = pick(&AuthKeys::clientSecretFile); !file.empty())
    settings.clientSecretFile = expandHome(file);
  if (const std::string& file = pick(&AuthKeys::tokenFile); !file.empty())
    settings.tokenFile = expandHome(file);
  if (!profile.caFile.empty()) settings.caFile = expandHome(profile.caFile);
  for (const auto& [key, given] :
       {std::pair{"OAuth2TokenEndpoint", !settings.tokenEndpoint.empty()},
        std::pair{"OAuth2ClientId", !settings.clientId.empty()},
        std::pair{"OAuth2TokenFile", !settings.tokenFile.empty()}}) {
    if (!given) {
      throw model::ProfileError("logon: " + profile.name + ": Auth=oauth2 needs " + prefix + key);
    }
  }
  return settings;
}

std::filesystem::path expandHome(std::string_view path) {
  if (path == "~") return platform::homeDirectory();
  if (path.starts_with("~/")) return platform::homeDirectory() / path.substr(2);
  return std::filesystem::path(path);
}

bool addressCarriesPassword(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  // The user part ends at the last "@" of the whole address, not of the part
  // before the first "/": a password that holds "/", "?" or "#" (written
  // without %-escapes) ends the host part early, and must be found all the
  // same. A ":" before any "@" in it is the password's.
  const std::string_view rest = address.substr(scheme + 3);
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userPart = rest.substr(0, at);
  return userPart.substr(0, userPart.find('@')).find(':') != std::string_view::npos;
}

std::string readPasswordFile(const std::filesystem::path& path) {
  std::string content;
  if (base::Outcome read = oauth::readPrivateFile(path, "logon", "a password file", content);
      read.failed()) {
    throw model::MessagingError(read);
  }
  const std::size_t end = content.find_first_of("\r\n");
  if (end != std::string::npos) {
    // Whatever follows the first line leaves no trace in the buffer either.
    ::explicit_bzero(content.data() + end, content.size() - end);
    content.resize(end);
  }
  return content;
}

model::PasswordReader passwordFileReader(const std::string& profilePath) {
  if (profilePath.empty()) return {};
  return [path = expandHome(profilePath)] { return readPasswordFile(path); };
}

}  // namespace trevasse::mailstore
