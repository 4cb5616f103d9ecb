#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace trevasse::platform {

// The whole content of a small file (a settings file, a certificate bundle),
// or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace trevasse::platform
