#pragma once

// The files a test station starts from, written as a person writes them:
// Trevasse.ini with the scan rule and the options, profiles.ini with one
// default profile, and an address book.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace trevasse::testing {

// What a test station's Trevasse.ini says.
struct StationSettings {
  std::string method = "EMAIL";
  std::string param = "FAX";
  bool print = true;
  bool allMail = false;
  bool forward = false;
  // The longest interval the timer allows: tests that run the station in
  // process drive the ticks themselves, and its timer must never fire.
  int interval = 65535;
  std::string names{};  // the stored forward targets; no Name line when empty
};

inline std::string trevasseIni(const StationSettings& settings) {
  const auto flag = [](bool on) { return on ? "True" : "False"; };
  std::string ini = "[Scan]\nMethod=" + settings.method + "\nParam=" + settings.param +
                    "\n[Settings]\nPrint=" + flag(settings.print) +
                    "\nAllMail=" + flag(settings.allMail) + "\nForward=" + flag(settings.forward) +
                    "\nInterval=" + std::to_string(settings.interval) + "\n";
  if (!settings.names.empty()) ini += "Name=" + settings.names + "\n";
  return ini;
}

// The one profile, "Station", of a test station's profiles.ini, which is
// its default. Empty entries are left out.
struct StationProfile {
  std::string store{};      // "maildir:/..." or "imap://..."
  std::string transport{};  // "maildir:/...", "smtp://..."
  std::string from = "Fax station <station@example.com>";
  std::filesystem::path addressBook{};
  std::string outbox{};
  std::string sent{};
  std::string extra{};  // more lines, each with its line end
};

inline std::string profilesIni(const StationProfile& profile) {
  std::string ini = "[Profiles]\nDefault=Station\n\n[Station]\n";
  const auto line = [&ini](const char* key, const std::string& value) {
    if (!value.empty()) ini += std::string(key) + "=" + value + "\n";
  };
  line("Store", profile.store);
  line("Transport", profile.transport);
  line("From", profile.from);
  line("AddressBook", profile.addressBook.string());
  line("Outbox", profile.outbox);
  line("Sent", profile.sent);
  return ini + profile.extra;
}

// An address book of display names and addresses, as a vCard file holds it.
inline std::string vCards(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [name, address] : entries) {
    text +=
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nEMAIL:" + address + "\r\nEND:VCARD\r\n";
  }
  return text;
}

}  // namespace trevasse::testing
