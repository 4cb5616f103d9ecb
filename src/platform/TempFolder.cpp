#include "platform/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/FileCalls.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string failure(const std::string& what, const std::filesystem::path& which,
                    const std::string& why) {
  return what + ": " + which.string() + ": " + why;
}

std::string systemReason(int error) { return std::strerror(error); }

// Creates every missing folder of `path` with mode 0700 (an existing one is
// left as it is) and opens the last one.
base::UniqueFd openDrive(const std::filesystem::path& drive, bool create, std::string& error) {
  if (create) {
    std::filesystem::path partial;
    for (const auto& part : drive) {
      partial /= part;
      if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        error = failure("save", partial, systemReason(errno));
        return {};
      }
    }
  }
  std::error_code opened;
  base::UniqueFd fd = base::openFile(drive, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened);
  if (opened) error = failure("save", drive, opened.message());
  return fd;
}

// The entry of the drive whose name is the folder's name in any letter case;
// the exact spelling wins when several exist.
std::optional<std::string> findFolderEntry(int driveFd) {
  base::UniqueFd listing(::dup(driveFd));
  if (!listing) return std::nullopt;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return std::nullopt;
  // The listing owns the descriptor from here on and closes it with itself.
  (void)listing.release();
  ::rewinddir(dir);
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == TempFolder::kFolderName) {
      found = std::string(name);
      break;
    }
    if (!found && equalsIgnoringCase(name, TempFolder::kFolderName)) found = std::string(name);
  }
  ::closedir(dir);
  return found;
}

struct OpenFolder {
  base::UniqueFd fd;
  std::filesystem::path path;
};

// Opens the temporary folder, creating it (and the drive) when `create` is set
// and it does not exist yet. An ordinary file or a link of the folder's name
// counts as present, as it would to a search for the name, but is refused.
std::optional<OpenFolder> openFolder(const std::filesystem::path& drive, bool create,
                                     std::string& error) {
  const base::UniqueFd driveFd = openDrive(drive, create, error);
  if (!driveFd.valid()) return std::nullopt;

  std::optional<std::string> name = findFolderEntry(driveFd.get());
  if (!name) {
    const std::filesystem::path wanted = drive / std::string(TempFolder::kFolderName);
    if (!create) {
      error = failure("save", wanted, "no such folder");
      return std::nullopt;
    }
    if (::mkdirat(driveFd.get(), wanted.filename().c_str(), kFolderMode) != 0 && errno != EEXIST) {
      error = failure("save", wanted, systemReason(errno));
      return std::nullopt;
    }
    name = findFolderEntry(driveFd.get());
    if (!name) name = std::string(TempFolder::kFolderName);
  }

  std::error_code opened;
  OpenFolder folder{
      base::openFileAt(driveFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened),
      drive / *name};
  if (opened) {
    const int cause = opened.value();
    if (cause == ENOTDIR) {
      error = failure("save", folder.path, "an ordinary file stands where the folder should be");
    } else if (cause == ELOOP) {
      error = failure("save", folder.path, "a symbolic link stands where the folder should be");
    } else {
      error = failure("save", folder.path, systemReason(cause));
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

// The opened folder for a file of that name; nothing, and why in `error`,
// when the name is not one plain name or the folder cannot be opened.
std::optional<OpenFolder> folderFor(const std::filesystem::path& drive, const std::string& fileName,
                                    bool create, std::string& error) {
  if (!isLiteralName(fileName)) {
    error = "save: " + fileName + ": not one plain file name";
    return std::nullopt;
  }
  return openFolder(drive, create, error);
}

}  // namespace

std::filesystem::path TempFolder::defaultDrive() { return cacheDirectory() / "drive_c"; }

TempFolder::TempFolder(std::filesystem::path drive) : drive_(std::move(drive)) {}

TempFolder::File TempFolder::prepare(const std::string& fileName) const {
  File file;
  const std::optional<OpenFolder> folder = folderFor(drive_, fileName, true, file.error);
  if (!folder) return file;
  const std::filesystem::path path = folder->path / fileName;

  // Deleting a symbolic link removes the link itself, never what it points to.
  if (::unlinkat(folder->fd.get(), fileName.c_str(), 0) != 0 && errno != ENOENT) {
    file.error = failure("save", path, "cannot delete the older file: " + systemReason(errno));
    return file;
  }
  std::error_code error;
  const base::UniqueFd created =
      base::openFileAt(folder->fd.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                       error, kFileMode);
  if (error) {
    file.error = failure("save", path, error.message());
    return file;
  }
  file.path = path;
  return file;
}

TempFolder::File TempFolder::existing(const std::string& fileName) const {
  File file;
  const std::optional<OpenFolder> folder = folderFor(drive_, fileName, false, file.error);
  if (!folder) return file;
  const std::filesystem::path path = folder->path / fileName;

  struct stat status {};
  if (::fstatat(folder->fd.get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    file.error = failure("save", path, systemReason(errno));
    return file;
  }
  if (!S_ISREG(status.st_mode)) {
    file.error = failure("save", path, "not an ordinary file");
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

}  // namespace

std::string literalFileName(std::string_view attachmentName, int position) {
  const std::size_t cut = attachmentName.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? attachmentName : attachmentName.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || holdsControlCharacter(last)) {
    return "attachment-" + std::to_string(position);
  }
  return fitFileNameLimit(last);
}

}  // namespace trevasse::platform
