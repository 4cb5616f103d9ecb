#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// A whole file read or written in one call, for files small enough to hold in
// memory: settings, certificate bundles, messages, attachments.
namespace trevasse::base {

// The whole file appended to `into`. `extraFlags` are added to O_RDONLY
// (O_NOFOLLOW, for example).
std::error_code readWholeFile(const std::filesystem::path& path, std::string& into,
                              int extraFlags = 0);

// The file created 0600, or emptied when it is there, and filled with
// `bytes`; never through a symbolic link. `createFlags` is O_TRUNC, or
// O_EXCL for a name that must be new.
std::error_code writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                               int createFlags = O_TRUNC);

// As writeWholeFile, and flushed to disk before it counts as written. A file
// that could not be written whole is removed again, so no one ever takes a
// half-written file for a whole one.
std::error_code writeFileDurably(const std::filesystem::path& path, std::string_view bytes,
                                 int createFlags = O_TRUNC);

}  // namespace trevasse::base
