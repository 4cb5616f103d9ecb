#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"
#include "platform/DocumentFormat.h"

namespace trevasse::platform {

// A file that the station made in its attachment folder and holds open. The
// station writes it, prints it and reads it back through this descriptor
// only, so whatever later comes to stand under its name (a link to some
// other file, put there by someone racing the station) changes nothing of
// what is printed or sent. The file's name is removed from the folder when
// this goes away, unless something else has come to stand under it.
class SavedFile {
 public:
  SavedFile(base::UniqueFd folder, std::filesystem::path folderPath, std::string name,
            base::UniqueFd file);
  SavedFile(SavedFile&& other) noexcept = default;
  SavedFile& operator=(SavedFile&& other) = delete;
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;
  ~SavedFile();

  [[nodiscard]] int descriptor() const { return file_.get(); }
  // The file's name in the folder.
  [[nodiscard]] const std::string& name() const { return name_; }
  // Where the file stands, for texts.
  [[nodiscard]] std::filesystem::path path() const { return folderPath_ / name_; }
  // A path for a library that insists on one (the print system, the mail
  // store): /proc/self/fd/N of the held descriptor, which reaches this very
  // file whatever its name in the folder names now.
  [[nodiscard]] std::filesystem::path readablePath() const;

  // The kind of document the file holds, from its first bytes.
  [[nodiscard]] DocumentKind kind() const;

  // Gives the file another name in the folder, replacing an older file of
  // that name. False, with why in `reason`, when that could not be done.
  bool rename(const std::string& newName, std::string& reason);

 private:
  [[nodiscard]] bool stillNamed() const;

  base::UniqueFd folder_;
  std::filesystem::path folderPath_;
  std::string name_;
  base::UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The private folder where an attachment is saved before it is printed or
// forwarded: $XDG_CACHE_HOME/trevasse/attachments, created 0700 (with any
// missing folder above it) for the running user only.
//
// The folder is used only while it is a real folder (no link), owned by the
// station's user, with mode 0700: anyone else who could enter it could swap
// a saved attachment for some other file. One that is not is refused, with
// what is wrong, and left as it is: a folder that someone opened up or gave
// away may have been made so on purpose, or by someone who must not have it
// back, so the station does not quietly take it over.
//
// Every file in the folder is reached relative to the opened folder and never
// through a symbolic link, and is created 0600. A file name handed in must be
// one literal name (see literalFileName); nothing outside the folder is ever
// created, deleted or written.
//
// The folder, once opened and found safe, is held open, so that a save need
// not walk the folders above it again. Each save checks that the path still
// names that very folder, with its owner and mode still right; when it does
// not (the folder was removed, replaced, opened up or given away), the
// folder is opened again as at the first save: made when missing, checked,
// and refused when it is not safe.
class AttachmentFolder {
 public:
  // The answer of create(): the file, or why there is none ("what: which:
  // why").
  struct Created {
    std::optional<SavedFile> file;
    std::string reason;
  };

  // $XDG_CACHE_HOME/trevasse/attachments.
  static std::filesystem::path defaultPath();

  explicit AttachmentFolder(std::filesystem::path path = defaultPath());

  // Makes a fresh, empty file of that name, open for writing and reading:
  // creates the folder when it is missing, checks it, deletes an older file of
  // the same name and creates the new one in its place.
  [[nodiscard]] Created create(const std::string& fileName) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  // A descriptor of the folder to save in, for the saved file to hold, or
  // none with why in `reason`.
  [[nodiscard]] base::UniqueFd usableFolder(std::string& reason) const;
  [[nodiscard]] bool heldIsStillThere() const;

  std::filesystem::path path_;
  // The folder as last opened and found safe, and which one it is (its
  // device and inode), so that a save need not walk and make the chain of
  // folders above it again. Guarded by mutex_, as saves are const.
  mutable std::mutex mutex_;
  mutable base::UniqueFd held_;
  mutable dev_t heldDevice_ = 0;
  mutable ino_t heldInode_ = 0;
};

// The one literal file name an attachment's Name becomes inside the folder:
// the part after its last '/' or '\'. A name that is then empty, "." or "..",
// that holds a control character, or that is no UTF-8 text, cannot be a file
// name: nothing then.
std::optional<std::string> usableFileName(std::string_view attachmentName);

// The name of the file of attachment N whose own name cannot be one:
// "attachment-N", with the extension that the kind of document calls for
// ("attachment-2.pdf") when the kind is known.
std::string fallbackFileName(int position, DocumentKind kind = DocumentKind::Unknown);

// usableFileName, or else fallbackFileName without an extension.
std::string literalFileName(std::string_view attachmentName, int position);

}  // namespace trevasse::platform
