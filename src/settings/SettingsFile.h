#pragma once

#include <string>

#include "platform/IniFile.h"
#include "settings/SharedState.h"

namespace trevasse::settings {

// The settings file "Trevasse.ini": one operation per key. Reads give the
// stored value, or "Not Found" when the file, the section or the key is
// missing; a value is seen with at most 254 characters. Writes always go to
// the "Settings" section; a failed write is silent and leaves the old file.
class SettingsFile {
 public:
  static constexpr const char* kFileName = "Trevasse.ini";
  static constexpr const char* kNotFound = "Not Found";

  explicit SettingsFile(platform::IniFile& profile) : profile_(profile) {}

  [[nodiscard]] std::string ReadParam() const;
  [[nodiscard]] std::string ReadMethod() const;
  [[nodiscard]] std::string ReadName() const;
  [[nodiscard]] std::string ReadPrint() const;
  [[nodiscard]] std::string ReadInterval() const;
  [[nodiscard]] std::string ReadProfile() const;
  [[nodiscard]] std::string ReadForward() const;
  [[nodiscard]] std::string ReadAllMail() const;

  void WritePrint(std::string& value);
  void WriteForward(std::string& value);
  void WriteAllMail(std::string& value);
  void WriteInterval(std::string& value);
  // Takes the forward item's caption and stores it from its 12th character on
  // (the names after "Forward to "); the argument is replaced by that text.
  void WriteName(std::string& value);

 private:
  [[nodiscard]] std::string read(const char* section, const char* key) const;
  void write(const char* key, const std::string& value);

  platform::IniFile& profile_;
};

// Splits a stored target list into state.TargetNames (positions 1..n) and
// state.TargetCount. Names are separated by a comma and the one character
// after it (the program writes ", "); names are not trimmed and empty pieces
// stay. The last piece is left in `text`.
void SplitTargets(std::string& text, SharedState& state);

}  // namespace trevasse::settings
