#pragma once

#include <filesystem>

namespace trevasse::platform {

// The folders the station keeps its files in, following the XDG base directory
// conventions: a variable that is unset, empty or not absolute falls back to
// the usual folder under $HOME.

// Settings ("Trevasse.ini", "profiles.ini"): $XDG_CONFIG_HOME/trevasse.
std::filesystem::path settingsDirectory();

// State that must survive a crash (the journal): $XDG_DATA_HOME/trevasse.
std::filesystem::path dataDirectory();

// Disposable working files (the temporary folder): $XDG_CACHE_HOME/trevasse.
std::filesystem::path cacheDirectory();

// What lasts only as long as the user's session (the status file):
// $XDG_RUNTIME_DIR/trevasse, or the cache folder when there is none.
std::filesystem::path runtimeDirectory();

// Where short-lived private files are made (mkstemp, mkdtemp): $TMPDIR when
// it is absolute, else /tmp.
std::filesystem::path temporaryDirectory();

// The running user's home folder: $HOME, or the password database's entry.
std::filesystem::path homeDirectory();

}  // namespace trevasse::platform
