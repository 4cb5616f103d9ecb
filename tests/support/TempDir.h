/*
 * Gives a test a scratch folder tied to an object's lifetime, and helpers that write and read
 * whole files as raw bytes.
 */
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace trevasse::testing {

// A fresh folder under $TMPDIR (or /tmp), or under `base`, its name
// beginning with `prefix`, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() : TempDir(systemTemporaryFolder()) {}
  explicit TempDir(const std::filesystem::path& base,
                   const std::string& prefix = "trevasse-test-") {
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp overwrites the six X's in the string's own buffer, so `pattern` afterwards names the
    // folder made. It creates that last folder alone: `base` must already exist.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, remove_all doesn't throw on a filesystem error; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  static std::filesystem::path systemTemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, as it would make the pattern relative to the working
    // directory.
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
  }

  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that can't be opened reads as "", just like an empty one.
  content << in.rdbuf();
  return content.str();
}

}  // namespace trevasse::testing
