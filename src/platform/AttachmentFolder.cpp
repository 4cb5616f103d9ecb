#include "platform/AttachmentFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/FileCalls.h"
#include "platform/DocumentFormat.h"
#include "platform/Paths.h"

namespace trevasse::platform {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string failure(const std::string& what, const std::filesystem::path& which,
                    const std::string& why) {
  return what + ": " + which.string() + ": " + why;
}

std::string systemReason(int error) { return std::strerror(error); }

struct OpenFolder {
  base::UniqueFd fd;
  std::filesystem::path path;
};

// Opens the folder, creating it and every missing folder above it (mode 0700;
// an existing one is left as it is) when `create` is set. An ordinary file or
// a link where the folder should be is refused.
std::optional<OpenFolder> openFolder(const std::filesystem::path& path, bool create,
                                     std::string& reason) {
  if (create) {
    std::filesystem::path partial;
    for (const auto& part : path) {
      partial /= part;
      if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        reason = failure("save", partial, systemReason(errno));
        return std::nullopt;
      }
    }
  }
  std::error_code opened;
  OpenFolder folder{base::openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened), path};
  if (opened) {
    const int cause = opened.value();
    if (cause == ENOTDIR) {
      reason = failure("save", path, "an ordinary file stands where the folder should be");
    } else if (cause == ELOOP) {
      reason = failure("save", path, "a symbolic link stands where the folder should be");
    } else {
      reason = failure("save", path, systemReason(cause));
    }
    return std::nullopt;
  }
  return folder;
}

bool isLiteralName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool holdsControlCharacter(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // The C1 controls U+0080 to U+009F, encoded in UTF-8 as C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The opened folder for a file of that name; nothing, and why in `reason`,
// when the name is not one plain name or the folder cannot be opened.
std::optional<OpenFolder> folderFor(const std::filesystem::path& path, const std::string& fileName,
                                    bool create, std::string& reason) {
  if (!isLiteralName(fileName)) {
    reason = "save: " + fileName + ": not one plain file name";
    return std::nullopt;
  }
  return openFolder(path, create, reason);
}

}  // namespace

std::filesystem::path AttachmentFolder::defaultPath() { return cacheDirectory() / "attachments"; }

AttachmentFolder::AttachmentFolder(std::filesystem::path path) : path_(std::move(path)) {}

AttachmentFolder::File AttachmentFolder::prepare(const std::string& fileName) const {
  File file;
  const std::optional<OpenFolder> folder = folderFor(path_, fileName, true, file.reason);
  if (!folder) return file;
  const std::filesystem::path path = folder->path / fileName;

  // Deleting a symbolic link removes the link itself, never what it points to.
  if (::unlinkat(folder->fd.get(), fileName.c_str(), 0) != 0 && errno != ENOENT) {
    file.reason = failure("save", path, "cannot delete the older file: " + systemReason(errno));
    return file;
  }
  std::error_code error;
  const base::UniqueFd created =
      base::openFileAt(folder->fd.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                       error, kFileMode);
  if (error) {
    file.reason = failure("save", path, error.message());
    return file;
  }
  file.path = path;
  return file;
}

AttachmentFolder::File AttachmentFolder::existing(const std::string& fileName) const {
  File file;
  const std::optional<OpenFolder> folder = folderFor(path_, fileName, false, file.reason);
  if (!folder) return file;
  const std::filesystem::path path = folder->path / fileName;

  struct stat status {};
  if (::fstatat(folder->fd.get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    file.reason = failure("save", path, systemReason(errno));
    return file;
  }
  if (!S_ISREG(status.st_mode)) {
    file.reason = failure("save", path, "not an ordinary file");
    return file;
  }
  file.path = path;
  return file;
}

namespace {

// The longest file name the file systems we run on take, in bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

// A name that is too long for the file system would fail at every tick, so it
// is shortened: its stem is cut at a character boundary and its extension (up
// to 16 bytes, which is what tells the print system and the reader what it
// is) is kept.
std::string fitFileNameLimit(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
    extension = name.substr(dot);
  }
  std::string_view stem = name.substr(
      0, std::min(name.size() - extension.size(), kMaxFileNameBytes - extension.size()));
  // Never end inside a UTF-8 character.
  while (!stem.empty() && (static_cast<unsigned char>(name[stem.size()]) & 0xC0U) == 0x80U) {
    stem.remove_suffix(1);
  }
  return std::string(stem) + std::string(extension);
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8CharacterLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string literalFileName(std::string_view attachmentName, int position) {
  const std::size_t cut = attachmentName.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? attachmentName : attachmentName.substr(cut + 1);
  const std::string fallback = "attachment-" + std::to_string(position);
  // A name that is no text (bytes of some other character set, or a cut
  // sequence) could not be shown, and might be cut down to nothing below.
  if (last.empty() || last == "." || last == ".." || holdsControlCharacter(last) ||
      !isValidUtf8(last)) {
    return fallback;
  }
  std::string fitted = fitFileNameLimit(last);
  if (fitted.empty() || fitted == "." || fitted == "..") return fallback;
  return fitted;
}

}  // namespace trevasse::platform
