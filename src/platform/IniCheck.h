#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniFile.h"

namespace trevasse::platform {

// Something in a settings file that its reader takes otherwise than the
// person who wrote it most likely meant: a typo in a section or a key, a line
// the engine cannot read, a value that is not one of its words or not a
// number in its range. The readers themselves are not changed by a finding;
// it only says what they make of the line.
struct IniFinding {
  std::filesystem::path file;
  std::size_t line = 0;  // counted from 1
  std::string found;     // what stands there: "Print=Ture", "[Settings", "CAfiles="
  std::string expected;  // what it is not: "is neither True nor False"
  std::string taken;     // what the reader does instead: "taken as False", "ignored"

  // "/home/fax/.config/trevasse/Trevasse.ini:4: Print=Ture is neither True
  // nor False; taken as False"
  [[nodiscard]] std::string text() const;
};

// What a value should have been, and what its reader takes instead.
struct IniVerdict {
  std::string expected;
  std::string taken;
};

// Looks at a value as it stands in the file (without blanks around it):
// nothing when it is as its reader expects it.
using IniValueCheck = std::function<std::optional<IniVerdict>(std::string_view value)>;

struct IniKeyRule {
  std::string name;
  IniValueCheck check{};  // none: the reader takes any text
};

struct IniSectionRule {
  std::string name;
  std::vector<IniKeyRule> keys{};
};

// Every section and key that the readers of one file read.
struct IniVocabulary {
  std::vector<IniSectionRule> sections;
  // The keys of a section of any other name (in profiles.ini, a profile),
  // and how a finding calls such a section ("a profile"). Without them, a
  // section of any other name is unknown.
  std::optional<IniSectionRule> otherSections{};
  std::string otherSectionsCalled{};
  // Whether the file may hold a secret (a password written into an
  // address): a line the engine cannot read is then not repeated in a
  // finding. The value of an unknown key never is.
  bool mayHoldSecrets = false;
};

// The findings of one file, in the order of its lines. A file that is not
// there has none: its readers say what they do without it.
std::vector<IniFinding> checkIniFile(const IniFile& ini, std::string_view fileName,
                                     const IniVocabulary& vocabulary);

// Of `known`, the name that `name` most likely is a typo of, letter case
// aside: one or two letters added, left out, changed or swapped (one for a
// name of four letters or fewer). Nothing when none is that close.
std::optional<std::string> closeMatch(std::string_view name, std::span<const std::string> known);

}  // namespace trevasse::platform
