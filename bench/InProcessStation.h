#pragma once

// The settings of a station that a benchmark runs in its own process, on a
// Maildir of the benchmark's making, with copies delivered to a folder.

#include <filesystem>

#include "support/IsolatedHome.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"

namespace trevasse::bench {

inline void writeStationSettings(const testing::IsolatedHome& home,
                                 const testing::StationSettings& settings,
                                 const std::filesystem::path& maildir,
                                 const std::filesystem::path& delivered) {
  testing::writeFile(home.settingsFolder() / "Trevasse.ini", testing::trevasseIni(settings));
  testing::StationProfile profile;
  profile.store = "maildir:" + maildir.string();
  profile.transport = "maildir:" + delivered.string();
  testing::writeFile(home.settingsFolder() / "profiles.ini", testing::profilesIni(profile));
}

}  // namespace trevasse::bench
