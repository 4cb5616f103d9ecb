#pragma once

namespace trevasse::settings {

// A section and a key of Trevasse.ini, as the file writes them.
struct SettingsKey {
  const char* section;
  const char* key;
};

// Every key the program reads from Trevasse.ini, kept in this one place: the
// reads and writes of SettingsFile take their names from here, and the check
// of the file knows exactly these and no others.
namespace keys {
inline constexpr SettingsKey kMethod{"Scan", "Method"};
inline constexpr SettingsKey kParam{"Scan", "Param"};
inline constexpr SettingsKey kDocumentPages{"Printout", "DocumentPages"};
inline constexpr SettingsKey kPostScript{"Printout", "PostScript"};
inline constexpr SettingsKey kJobMinutes{"Printout", "JobMinutes"};
inline constexpr SettingsKey kMailPages{"Printout", "MailPages"};
inline constexpr SettingsKey kDailyPages{"Printout", "DailyPages"};
inline constexpr SettingsKey kPrint{"Settings", "Print"};
inline constexpr SettingsKey kAllMail{"Settings", "AllMail"};
inline constexpr SettingsKey kForward{"Settings", "Forward"};
inline constexpr SettingsKey kInterval{"Settings", "Interval"};
inline constexpr SettingsKey kName{"Settings", "Name"};
inline constexpr SettingsKey kProfile{"Settings", "Profile"};
}  // namespace keys

inline constexpr SettingsKey kEverySettingsKey[] = {
    keys::kMethod,    keys::kParam,      keys::kDocumentPages, keys::kPostScript, keys::kJobMinutes,
    keys::kMailPages, keys::kDailyPages, keys::kPrint,         keys::kAllMail,    keys::kForward,
    keys::kInterval,  keys::kName,       keys::kProfile};

// The section the program writes its own keys into.
inline constexpr const char* kWrittenSection = "Settings";

}  // namespace trevasse::settings
