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

}  // namespace

std::string defaultProfileName(const std::filesystem::path& settingsDirectory) {
  const platform::IniFile file(settingsDirectory);
  std::string name = file.readValue("Profiles", "Default", "", kValueRoom, kProfilesFileName);
  if (name.empty()) {
    throw model::MessagingError("logon: " + (settingsDirectory / kProfilesFileName).string() +
                                ": no default profile ([Profiles] Default)");
  }
  return name;
}

Profile loadProfile(const std::filesystem::path& settingsDirectory, const std::string& name) {
  const std::filesystem::path path = settingsDirectory / kProfilesFileName;
  if (!std::filesystem::exists(path)) {
    throw model::MessagingError("logon: " + path.string() + ": no such file");
  }
  if (name.empty() || !hasSection(path, name)) {
    throw model::MessagingError("logon: " + name + ": no such profile in " + path.string());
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

  for (const auto& [key, address] :
       {std::pair{"Store", &profile.store}, std::pair{"Transport", &profile.transport}}) {
    if (address->empty())
      throw model::MessagingError("logon: " + name + ": the profile has no " + key);
  }
  for (const auto& [key, address] :
       {std::pair{"Store", &profile.store}, std::pair{"Transport", &profile.transport},
        std::pair{"Outbox", &profile.outbox}, std::pair{"Sent", &profile.sent}}) {
    if (addressCarriesPassword(*address)) {
      throw model::MessagingError("logon: " + name + ": " + key +
                                  ": a password in the address is refused (use PasswordFile)");
    }
  }
  return profile;
}

std::filesystem::path expandHome(std::string_view path) {
  if (path == "~") return platform::homeDirectory();
  if (path.starts_with("~/")) return platform::homeDirectory() / path.substr(2);
  return std::filesystem::path(path);
}

bool addressCarriesPassword(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = address.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  return at != std::string_view::npos &&
         authority.substr(0, at).find(':') != std::string_view::npos;
}

std::string readPasswordFile(const std::filesystem::path& path) {
  const std::string which = "logon: " + path.string() + ": ";
  std::error_code error;
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NOCTTY, error);
  if (error) throw model::MessagingError(which + error.message());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw model::MessagingError(which + base::lastError().message());
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    throw model::MessagingError(
        which + "a password file must belong to the running user and be readable by no one else",
        true);
  }
  std::string content;
  error = base::readAll(fd.get(), content);
  if (error) throw model::MessagingError(which + error.message());
  const std::size_t end = content.find_first_of("\r\n");
  if (end != std::string::npos) content.resize(end);
  return content;
}

}  // namespace trevasse::mailstore
