#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace trevasse::platform {

// Replaces the file at `path` with `content` so that a reader sees either the
// whole old file or the whole new one: the text goes to a temporary file in the
// same folder, is flushed to disk, and is then renamed over the old file.
// On failure the temporary file is removed, the old file is untouched, and the
// error tells why. A file that exists keeps its permission bits; a new one is
// created with `newFileMode`.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                                    mode_t newFileMode = 0600);

}  // namespace trevasse::platform
