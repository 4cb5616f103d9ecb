#include "platform/AttachmentFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

std::string modeText(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Why the opened folder must not be used, or nothing when it may be.
std::optional<std::string> unsafeFolder(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return systemReason(errno);
  if (status.st_uid != ::geteuid()) {
    return "refused: it belongs to user " + std::to_string(status.st_uid) +
           ", not to the station's user " + std::to_string(::geteuid());
  }
  if ((status.st_mode & 07777) != kFolderMode) {
    return "refused: its mode is " + modeText(status.st_mode) +
           ((status.st_mode & 077) != 0 ? ", which lets others reach the attachments in it" : "") +
           " (it must be 0700)";
  }
  return std::nullopt;
}

// Opens the folder, creating it and every missing folder above it (mode 0700;
// an existing one is left as it is), and checks that the station alone can
// reach into it. An ordinary file or a link where the folder should be is
// refused: no descriptor then.
base::UniqueFd openFolder(const std::filesystem::path& path, std::string& reason) {
  std::filesystem::path partial;
  bool madeLast = false;
  for (const auto& part : path) {
    partial /= part;
    madeLast = ::mkdir(partial.c_str(), kFolderMode) == 0;
    if (!madeLast && errno != EEXIST) {
      reason = failure("save", partial, systemReason(errno));
      return {};
    }
  }
  std::error_code opened;
  base::UniqueFd folder = base::openFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, opened);
  if (opened) {
    const int cause = opened.value();
    struct stat status {};
    // A link to a folder fails as "not a folder" when no link is followed.
    if (cause == ELOOP || (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))) {
      reason = failure("save", path, "a symbolic link stands where the folder should be");
    } else if (cause == ENOTDIR) {
      reason = failure("save", path, "an ordinary file stands where the folder should be");
    } else {
      reason = failure("save", path, systemReason(cause));
    }
    return {};
  }
  // A folder made just now is the station's own: whatever the umask took
  // away from 0700 is put back.
  if (madeLast) (void)::fchmod(folder.get(), kFolderMode);
  if (const std::optional<std::string> unsafe = unsafeFolder(folder.get())) {
    reason = failure("save", path, *unsafe + "; the folder is not used");
    return {};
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

}  // namespace

SavedFile::SavedFile(base::UniqueFd folder, std::filesystem::path folderPath, std::string name,
                     base::UniqueFd file)
    : folder_(std::move(folder)),
      folderPath_(std::move(folderPath)),
      name_(std::move(name)),
      file_(std::move(file)) {
  struct stat status {};
  if (::fstat(file_.get(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
}

SavedFile::~SavedFile() {
  // Nothing of a saved file is needed once it has been printed or read into
  // the copy: a fax's pages do not lie about in the folder after it.
  if (folder_ && file_ && stillNamed()) (void)::unlinkat(folder_.get(), name_.c_str(), 0);
}

bool SavedFile::stillNamed() const {
  struct stat status {};
  return ::fstatat(folder_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_dev == device_ && status.st_ino == inode_;
}

std::filesystem::path SavedFile::readablePath() const {
  return "/proc/self/fd/" + std::to_string(file_.get());
}

DocumentKind SavedFile::kind() const {
  std::string head;
  if (base::readUpTo(file_.get(), 0, kSniffBytes, head)) return DocumentKind::Unknown;
  return sniffDocument(head, head.size() < kSniffBytes);
}

bool SavedFile::rename(const std::string& newName, std::string& reason) {
  if (!isLiteralName(newName)) {
    reason = "save: " + newName + ": not one plain file name";
    return false;
  }
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), newName.c_str()) != 0) {
    reason = failure("save", folderPath_ / newName, systemReason(errno));
    return false;
  }
  name_ = newName;
  return true;
}

std::filesystem::path AttachmentFolder::defaultPath() { return cacheDirectory() / "attachments"; }

AttachmentFolder::AttachmentFolder(std::filesystem::path path) : path_(std::move(path)) {}

AttachmentFolder::Created AttachmentFolder::create(const std::string& fileName) const {
  Created created;
  if (!isLiteralName(fileName)) {
    created.reason = "save: " + fileName + ": not one plain file name";
    return created;
  }
  base::UniqueFd folder = usableFolder(created.reason);
  if (!folder) return created;
  const std::filesystem::path path = path_ / fileName;

  // Deleting a symbolic link removes the link itself, never what it points to.
  if (::unlinkat(folder.get(), fileName.c_str(), 0) != 0 && errno != ENOENT) {
    created.reason = failure("save", path, "cannot delete the older file: " + systemReason(errno));
    return created;
  }
  std::error_code error;
  base::UniqueFd file = base::openFileAt(folder.get(), fileName.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, error, kFileMode);
  if (error) {
    created.reason = failure("save", path, error.message());
    return created;
  }
  created.file.emplace(std::move(folder), path_, fileName, std::move(file));
  return created;
}

base::UniqueFd AttachmentFolder::usableFolder(std::string& reason) const {
  const std::lock_guard lock(mutex_);
  // Someone may have opened the held folder up or given it away since the
  // last save; it is then refused as any other would be.
  if (held_ && (!heldIsStillThere() || unsafeFolder(held_.get()))) held_.reset();
  if (!held_) {
    base::UniqueFd opened = openFolder(path_, reason);
    if (!opened) return {};
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) {
      reason = failure("save", path_, systemReason(errno));
      return {};
    }
    heldDevice_ = status.st_dev;
    heldInode_ = status.st_ino;
    held_ = std::move(opened);
  }
  // Each saved file holds a descriptor of its own.
  const int copy = ::fcntl(held_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    reason = failure("save", path_, systemReason(errno));
    return {};
  }
  return base::UniqueFd(copy);
}

// Whether the path still names the held folder itself: not when it was
// removed, or when something else (another folder, a link) stands there now.
// While it is held, its inode cannot be given to a new folder.
bool AttachmentFolder::heldIsStillThere() const {
  struct stat status {};
  return ::lstat(path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_dev == heldDevice_ && status.st_ino == heldInode_;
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

std::optional<std::string> usableFileName(std::string_view attachmentName) {
  const std::size_t cut = attachmentName.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? attachmentName : attachmentName.substr(cut + 1);
  // A name that is no text (bytes of some other character set, or a cut
  // sequence) could not be shown, and might be cut down to nothing below.
  if (last.empty() || last == "." || last == ".." || holdsControlCharacter(last) ||
      !isValidUtf8(last)) {
    return std::nullopt;
  }
  std::string fitted = fitFileNameLimit(last);
  if (fitted.empty() || fitted == "." || fitted == "..") return std::nullopt;
  return fitted;
}

std::string fallbackFileName(int position, DocumentKind kind) {
  std::string name = "attachment-" + std::to_string(position);
  switch (kind) {
    case DocumentKind::Pdf:
      return name + ".pdf";
    case DocumentKind::PostScript:
      return name + ".ps";
    case DocumentKind::Tiff:
      return name + ".tif";
    case DocumentKind::Png:
      return name + ".png";
    case DocumentKind::Jpeg:
      return name + ".jpg";
    case DocumentKind::Text:
      return name + ".txt";
    case DocumentKind::Unknown:
      break;
  }
  return name;
}

std::string literalFileName(std::string_view attachmentName, int position) {
  return usableFileName(attachmentName).value_or(fallbackFileName(position));
}

}  // namespace trevasse::platform
