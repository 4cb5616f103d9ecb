/*
 * Copies a file's bytes unchanged into one string; an empty file gives an empty string, not
 * nothing.
 */
#include "platform/WholeFile.h"

#include <fstream>
#include <sstream>

namespace trevasse::platform {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

}  // namespace trevasse::platform
