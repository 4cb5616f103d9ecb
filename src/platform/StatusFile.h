#pragma once

#include <filesystem>
#include <string>

namespace trevasse::platform {

// The status summary where no one sees the window (a station run as a
// service): a file that holds the summary's line, replaced whole at each
// change so that a reader never sees half of it, and a log line for each
// change, so the log tells when things went wrong and when they came right.
class StatusFile {
 public:
  // $XDG_RUNTIME_DIR/trevasse/status.
  static std::filesystem::path defaultPath();

  explicit StatusFile(std::filesystem::path path = defaultPath()) : path_(std::move(path)) {}

  // Writes and logs `text` when it differs from the last one. A file that
  // cannot be written is logged once, with why; the station goes on.
  void show(const std::string& text);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string logged_;
  std::string shown_;
  bool written_ = false;
  bool failureLogged_ = false;
};

}  // namespace trevasse::platform
