/*
 * Takes each folder from the first usable source: an environment variable, then a fallback. Each
 * call reads the environment afresh and creates nothing, so a variable set during the run shows in
 * the next call.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace trevasse::platform {
namespace {

std::filesystem::path xdgDirectory(const char* variable, const char* fallbackUnderHome) {
  // Testing the first character also turns away an empty value, whose first character is the
  // terminator.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value) / "trevasse";
  }
  return homeDirectory() / fallbackUnderHome / "trevasse";
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  // With no home known and XDG_CACHE_HOME unset, cacheDirectory() becomes "/.cache/trevasse".
  return "/";
}

std::filesystem::path settingsDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cacheDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temporaryDirectory() {
  if (const char* value = std::getenv("TMPDIR"); value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

std::filesystem::path runtimeDirectory() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value) / "trevasse";
  }
  // This path already ends in "trevasse", so nothing is appended.
  return cacheDirectory();
}

}  // namespace trevasse::platform
