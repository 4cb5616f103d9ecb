#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevasse::mailstore::transport {

// The MIME type of a document, named from its first bytes rather than from its
// file name, because whoever sent the mail chose the name: "application/pdf",
// "image/tiff", "image/png", "image/jpeg", "image/gif", "text/plain" (UTF-8
// text without control characters other than tab, line breaks and form feed),
// and "application/octet-stream" for anything else, an empty document included.
std::string sniffContentType(std::string_view head);

// The same for the file at path; only its first few kilobytes are read. A file
// that cannot be read is "application/octet-stream".
std::string sniffFileContentType(const std::filesystem::path& path);

// How many leading bytes sniffContentType looks at.
inline constexpr std::size_t kSniffLength = 4096;

}  // namespace trevasse::mailstore::transport
