#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevasse::mailstore {

// The file that holds the component's profiles, in the settings directory.
inline constexpr const char* kProfilesFileName = "profiles.ini";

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
  std::string outbox = "maildir:~/.local/share/trevasse/Outbox";
  std::string sent = "maildir:~/.local/share/trevasse/Sent";
};

// The profile a log-on without a name takes ([Profiles] Default). Throws
// model::MessagingError when there is none.
std::string defaultProfileName(const std::filesystem::path& settingsDirectory);

// Reads the named profile (the name matches without regard to letter case).
// Throws model::MessagingError when it does not exist, lacks Store or
// Transport, or writes a password into one of its addresses.
Profile loadProfile(const std::filesystem::path& settingsDirectory, const std::string& name);

// A path of the profile: a leading "~/" stands for the running user's home.
std::filesystem::path expandHome(std::string_view path);

// Whether an address ("imap://user:secret@host/...") carries a password.
bool addressCarriesPassword(std::string_view address);

// The password kept in a file: its first line. The file is accepted only when
// the running user owns it and no one else may read it, checked on the opened
// file itself. Throws model::MessagingError otherwise; the text of the error
// never holds any of the file's content.
std::string readPasswordFile(const std::filesystem::path& path);

}  // namespace trevasse::mailstore
