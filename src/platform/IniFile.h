#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevasse::platform {

// A small INI engine with the semantics of the classic private-profile
// functions: a bare file name lives in one fixed folder, section and key names
// match without regard to letter case, and a read never fails — a missing file,
// section or key yields the caller's default text.
//
// The file is UTF-8 text. Writes keep every other line of the file byte for
// byte (comments, unknown sections and keys, their order, the line endings) and
// replace the file atomically, so a crash or a full disk never leaves a
// half-written settings file behind.
class IniFile {
 public:
  explicit IniFile(std::filesystem::path directory);

  // The value stored under section/key, or defaultText when there is none, cut
  // to at most bufferSize - 1 characters (the room a caller's buffer leaves for
  // the terminating zero). Characters are UTF-8 characters; one is never split.
  [[nodiscard]] std::string readValue(std::string_view section, std::string_view key,
                                      std::string_view defaultText, std::size_t bufferSize,
                                      std::string_view fileName) const;

  // Stores value under section/key, creating the folder, the file, the section
  // and the key as needed. Line breaks in the key or value become blanks, so a
  // value can never add lines of its own to the file. Returns false when the
  // file could not be written; the old file is then left as it was.
  bool writeValue(std::string_view section, std::string_view key, std::string_view value,
                  std::string_view fileName);

  // One key and the value to store under it.
  struct Entry {
    std::string_view key;
    std::string_view value;
  };

  // Stores each entry, in their order, as writeValue would one after the
  // other, but in one rewrite of the file: it goes to disk once, and a crash
  // or a failed write leaves either every new value or none of them.
  bool writeValues(std::string_view section, std::span<const Entry> entries,
                   std::string_view fileName);

  // One line of a file, as readValue and the writes take it.
  struct FileLine {
    enum class Kind {
      kBlank,
      kComment,  // ";" first
      kSection,  // "[name]"; whatever follows the "]" is passed over
      kKey,      // "key=value"
      kOther,    // none of these: no read ever sees it
    };
    Kind kind = Kind::kOther;
    std::size_t number = 0;  // counted from 1
    std::string text;        // as written, without its line ending
    std::string name;        // kSection: the section's name; kKey: the key's
    std::string value;       // kKey: the whole value, without blanks around it
  };

  // Every line of the file, in order; none when it is missing or cannot be
  // read. A check of the file sees each line here as the reads see it.
  [[nodiscard]] std::vector<FileLine> lines(std::string_view fileName) const;

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  // Where a bare file name lives.
  [[nodiscard]] std::filesystem::path pathOf(std::string_view fileName) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace trevasse::platform
