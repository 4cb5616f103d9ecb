#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace trevasse::base {

// A folder that could not be made, and why; `code` is empty when all went well.
struct FolderError {
  std::filesystem::path path;
  std::error_code code;

  explicit operator bool() const { return static_cast<bool>(code); }
};

// Makes the folder with `mode` when it is missing (its parent must be there).
// An existing folder is left as it is; anything else standing at the path is
// refused with ENOTDIR.
std::error_code makeFolder(const std::filesystem::path& path, mode_t mode = 0700);

// The Maildir at `root`, with its tmp/, new/ and cur/, each made 0700 (for
// the running user only) when missing. The folder above `root` must exist.
FolderError ensureMaildir(const std::filesystem::path& root);

}  // namespace trevasse::base
