#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trevasse::platform {

// The status summary where no one sees the window (a station run as a
// service): a file that holds the summary's line, replaced whole at each
// change so that a reader never sees half of it, and a log line whenever
// what it says beyond the check's time changes (see standingPart), so the
// log tells when things went wrong and when they came right, not that
// another minute has passed.
class StatusFile {
 public:
  // $XDG_RUNTIME_DIR/trevasse/status.
  static std::filesystem::path defaultPath();

  explicit StatusFile(std::filesystem::path path = defaultPath()) : path_(std::move(path)) {}

  // Writes `text`, and logs it when its standing part differs from the one
  // last logged. Whether the line changed at all is for the caller to say
  // (StatusSummary shows a line only when it changed). A file that cannot be
  // written is logged once, with why; the station goes on.
  void show(const std::string& text);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> logged_;  // the standing part last logged
  bool failureLogged_ = false;
};

}  // namespace trevasse::platform
