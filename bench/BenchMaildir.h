#pragma once

// What the benchmark programs share: an Inbox as a station leaves it after
// months, and the figures of a series of measurements.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/WholeFile.h"

namespace trevasse::bench {

// A Maildir whose cur/ holds `count` copies of `content`, read ones (flag S)
// or unread ones, with new/ and tmp/ empty.
inline void fillCur(const std::filesystem::path& root, int count, const std::string& content,
                    bool read) {
  for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(root / sub);
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path path =
        root / "cur" /
        (std::to_string(1600000000 + i / 7) + ".M" + std::to_string(i % 997) + "P" +
         std::to_string(4000 + i) + ".station.example:2," + (read ? "S" : ""));
    if (const std::error_code error = base::writeWholeFile(path, content)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.message().c_str());
      std::exit(1);
    }
  }
  // The set-up's own writes go to disk now, not inside the first fsync that
  // the measured station makes.
  if (const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    (void)::syncfs(folder);
    ::close(folder);
  }
}

// A Maildir whose cur/ holds `count` read messages, with new/ and tmp/ empty.
inline void fillRead(const std::filesystem::path& root, int count) {
  fillCur(root, count, "From: a@example.com\nSubject: s\n\nbody\n", true);
}

// The value below which `share` (0.5 for the median) of the figures lie.
inline double percentile(std::vector<double> figures, double share) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(figures.size() - 1) + 0.5);
  return figures[std::min(at, figures.size() - 1)];
}

// The machine's load, printed beside the figures: other work on it moves them.
inline std::string loadAverage() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  char text[128] = "";
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  std::string load = read ? text : "?";
  while (!load.empty() && load.back() == '\n') load.pop_back();
  return load;
}

}  // namespace trevasse::bench
