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

// Every key of profiles.ini that the component reads, kept in this one
// place: loadProfile takes its names from here, and checkProfilesFile knows
// exactly these and no others. The texts go into the profile as written.
constexpr const char* kProfilesSection = "Profiles";
constexpr const char* kDefaultKey = "Default";
constexpr const char* kAlertTo = "AlertTo";
constexpr std::pair<const char*, std::string Profile::*> kTextKeys[] = {
    {"Store", &Profile::store},
    {"Transport", &Profile::transport},
    {"From", &Profile::from},
    {"AddressBook", &Profile::addressBook},
    {"PasswordFile", &Profile::passwordFile},
    {"TransportPasswordFile", &Profile::transportPasswordFile},
    {"CAFile", &Profile::caFile},
    {"Outbox", &Profile::outbox},
    {"Sent", &Profile::sent},
    {kAlertTo, &Profile::alertTo},
};
constexpr const char* kSentDays = "SentDays";
constexpr const char* kRetryBase = "RetryBase";
// The keys of a connection's log-on: the store's as they stand, the
// transport's with this prefix.
constexpr const char* kTransportPrefix = "Transport";
constexpr const char* kAuth = "Auth";
constexpr std::pair<const char*, std::string AuthKeys::*> kAuthKeys[] = {
    {kAuth, &AuthKeys::auth},
    {"OAuth2TokenEndpoint", &AuthKeys::tokenEndpoint},
    {"OAuth2DeviceEndpoint", &AuthKeys::deviceEndpoint},
    {"OAuth2AuthorizationEndpoint", &AuthKeys::authorizationEndpoint},
    {"OAuth2ClientId", &AuthKeys::clientId},
    {"OAuth2ClientSecretFile", &AuthKeys::clientSecretFile},
    {"OAuth2Scope", &AuthKeys::scope},
    {"OAuth2TokenFile", &AuthKeys::tokenFile},
};

// Whether profiles.ini has a "[name]" section; the INI engine itself answers
// only for keys.
bool hasSection(const std::filesystem::path& file, std::string_view name) {
  // A file that cannot be read counts as one without the section, so loadProfile then reports "no
  // such profile".
  std::string content;
  if (base::readWholeFile(file, content)) return false;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view text = platform::trimBlanks(line);
    // getline leaves the "\r" of a CRLF line in place. Blanks may stand before it, hence the
    // second trim: "[Fax] \r" becomes "[Fax]".
    if (!text.empty() && text.back() == '\r')
      text = platform::trimBlanks(text.substr(0, text.size() - 1));
    // Blanks inside the brackets and the case of letters do not matter: "[ FAX ]" is the section
    // of the profile "fax".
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
  // Empty passes, because loadProfile calls this for a profile without AlertTo too. Otherwise
  // exactly one "@" with text on both sides is needed: "@host", "user@" and "a@b@c" are all
  // refused.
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
  // The limit handed over is 86401, one above the longest wait, so a number merely held down to
  // that limit would still fail the check below.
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
  std::string name =
      file.readValue(kProfilesSection, kDefaultKey, "", kValueRoom, kProfilesFileName);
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
  const auto value = [&](const std::string& key, std::string& into) {
    std::string found = file.readValue(name, key, kMissing, kValueRoom, kProfilesFileName);
    if (found != kMissing) into = std::move(found);
  };
  Profile profile;
  profile.name = name;
  for (const auto& [key, field] : kTextKeys) value(key, profile.*field);
  std::string sentDays;
  value(kSentDays, sentDays);
  if (!sentDays.empty()) profile.sentDays = daysToKeep(name, sentDays);
  profile.alertTo = alertAddressOf(name, profile.alertTo);
  std::string retryBase;
  value(kRetryBase, retryBase);
  if (!retryBase.empty()) profile.retryBase = retryBaseOf(name, retryBase);
  for (const auto& [prefix, keys] :
       {std::pair{"", &profile.storeAuth}, std::pair{kTransportPrefix, &profile.transportAuth}}) {
    for (const auto& [key, field] : kAuthKeys) value(prefix + std::string(key), keys->*field);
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

namespace {

// The refusal of a value that loadProfile makes at log-on, as a finding says it.
constexpr const char* kRefused = "the log-on refuses the profile";

// A number that `read` turns into the profile's value or refuses, taking
// `otherwise` for an empty one.
platform::IniValueCheck numberCheck(void (*read)(std::string_view), std::string expected,
                                    std::string otherwise) {
  return [=](std::string_view value) -> std::optional<platform::IniVerdict> {
    if (value.empty()) return platform::IniVerdict{expected, "taken as " + otherwise};
    try {
      read(value);
      return std::nullopt;
    } catch (const model::ProfileError&) {
      return platform::IniVerdict{expected, kRefused};
    }
  };
}

}  // namespace

std::vector<platform::IniFinding> checkProfilesFile(
    const std::filesystem::path& settingsDirectory) {
  // The numbers and the alert address are checked through the very
  // functions loadProfile reads them with, so that a finding can never say
  // other than what the log-on does; Auth takes the words oauthSettingsOf
  // takes.
  platform::IniSectionRule profile{.name = "", .keys = {}};
  for (const auto& [key, field] : kTextKeys) profile.keys.push_back({.name = key});
  const auto alertTo = std::find_if(profile.keys.begin(), profile.keys.end(),
                                    [](const auto& rule) { return rule.name == kAlertTo; });
  alertTo->check = [](std::string_view value) -> std::optional<platform::IniVerdict> {
    try {
      (void)alertAddressOf("", value);
      return std::nullopt;
    } catch (const model::ProfileError&) {
      return platform::IniVerdict{"is not one mail address (user@host)", kRefused};
    }
  };
  profile.keys.push_back(
      {.name = kSentDays,
       .check =
           numberCheck([](std::string_view value) { (void)daysToKeep("", std::string(value)); },
                       "is not a number of days (0 keeps every sent copy)",
                       std::to_string(Profile::kDefaultSentDays))});
  profile.keys.push_back(
      {.name = kRetryBase,
       .check = numberCheck([](std::string_view value) { (void)retryBaseOf("", value); },
                            "is not a number of seconds from 1 to 86400",
                            std::to_string(model::Session::kDefaultLogonRetryBase.count()))});
  for (const char* prefix : {"", kTransportPrefix}) {
    for (const auto& [key, field] : kAuthKeys) {
      platform::IniKeyRule rule{.name = prefix + std::string(key)};
      if (std::string_view(key) == kAuth) {
        rule.check = [](std::string_view value) -> std::optional<platform::IniVerdict> {
          if (value.empty() || platform::equalsIgnoringCase(value, "password") ||
              platform::equalsIgnoringCase(value, "oauth2")) {
            return std::nullopt;
          }
          return platform::IniVerdict{"is neither password nor oauth2", kRefused};
        };
      }
      profile.keys.push_back(std::move(rule));
    }
  }
  const platform::IniVocabulary vocabulary{
      .sections = {{.name = kProfilesSection, .keys = {{.name = kDefaultKey}}}},
      .otherSections = std::move(profile),
      .otherSectionsCalled = "a profile",
      // An address may carry a password, refused as it is at log-on.
      .mayHoldSecrets = true};
  return platform::checkIniFile(platform::IniFile(settingsDirectory), kProfilesFileName,
                                vocabulary);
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
  // The slash is dropped with the "~", since appending a path that starts with "/" would replace
  // the home directory. "~name/x" is not expanded.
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
  // Stopping at "\r" as well keeps a CRLF file from adding a stray character to the password.
  // Blanks in the first line are kept as part of it.
  const std::size_t end = content.find_first_of("\r\n");
  if (end != std::string::npos) {
    // Whatever follows the first line leaves no trace in the buffer either.
    ::explicit_bzero(content.data() + end, content.size() - end);
    // Shortening only moves the end of the string and leaves the old bytes in memory, so the wipe
    // has to come first.
    content.resize(end);
  }
  return content;
}

model::PasswordReader passwordFileReader(const std::string& profilePath) {
  if (profilePath.empty()) return {};
  // The reader holds its own expanded path, so it may outlive the profile. The file is read at
  // each call, not here: a changed password is picked up by the next call, and a missing file
  // shows only then.
  return [path = expandHome(profilePath)] { return readPasswordFile(path); };
}

}  // namespace trevasse::mailstore
