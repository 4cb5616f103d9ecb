#include "settings/SettingsFile.h"

#include <cstdint>

#include "platform/TextUtil.h"

namespace trevasse::settings {
namespace {

// The room of the read buffer: 255 characters, of which the last holds the
// terminating zero.
constexpr std::size_t kIniBufferSize = 255;

// Drops everything up to and including the first comma and the one character
// after it (whatever that character is).
void dropFirstSeparator(std::string& text) {
  const std::size_t comma = text.find(',');
  text.erase(0, std::min(text.size(), comma + 2));
}

}  // namespace

std::string SettingsFile::read(const char* IniSection, const char* IniKey) const {
  const std::string IniDefault = kNotFound;
  const std::string IniFile = kFileName;
  const std::string value =
      profile_.readValue(IniSection, IniKey, IniDefault, kIniBufferSize, IniFile);
  // The count of characters copied, as the profile call reports it.
  const auto IniResult = static_cast<std::int16_t>(platform::characterCount(value));
  return std::string(platform::firstCharacters(value, static_cast<std::size_t>(IniResult)));
}

void SettingsFile::write(const char* IniKey, const std::string& value) {
  // The result is deliberately not examined: a failed write leaves the old
  // file in place and the program carries on.
  (void)profile_.writeValue("Settings", IniKey, value, kFileName);
}

std::string SettingsFile::ReadParam() const { return read("Scan", "Param"); }
std::string SettingsFile::ReadMethod() const { return read("Scan", "Method"); }
std::string SettingsFile::ReadName() const { return read("Settings", "Name"); }
std::string SettingsFile::ReadPrint() const { return read("Settings", "Print"); }
std::string SettingsFile::ReadInterval() const { return read("Settings", "Interval"); }
std::string SettingsFile::ReadProfile() const { return read("Settings", "Profile"); }
std::string SettingsFile::ReadForward() const { return read("Settings", "Forward"); }
std::string SettingsFile::ReadAllMail() const { return read("Settings", "AllMail"); }

void SettingsFile::WritePrint(std::string& value) { write("Print", value); }
void SettingsFile::WriteForward(std::string& value) { write("Forward", value); }
void SettingsFile::WriteAllMail(std::string& value) { write("AllMail", value); }
void SettingsFile::WriteInterval(std::string& value) { write("Interval", value); }

void SettingsFile::WriteName(std::string& value) {
  // The caption's first 11 characters are its prefix "Forward to ".
  value.erase(0, platform::firstCharacters(value, 11).size());
  write("Name", value);
}

void SplitTargets(std::string& text, SharedState& state) {
  std::int16_t count = 1;
  for (std::string working = text; working.find(',') != std::string::npos; dropFirstSeparator(working)) {
    ++count;
  }
  state.TargetNames.assign(static_cast<std::size_t>(count) + 1, std::string());

  state.TargetCount = 1;
  while (text.find(',') != std::string::npos) {
    state.TargetNames[static_cast<std::size_t>(state.TargetCount)] = text.substr(0, text.find(','));
    dropFirstSeparator(text);
    ++state.TargetCount;
  }
  state.TargetNames[static_cast<std::size_t>(state.TargetCount)] = text;
}

}  // namespace trevasse::settings
