#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevasse::platform {

// The private folder where an attachment is saved before it is printed or
// forwarded: $XDG_CACHE_HOME/trevasse/attachments, created 0700 (with any
// missing folder above it) for the running user only.
//
// Every file in the folder is reached relative to the opened folder and never
// through a symbolic link, and is created 0600. A file name handed in must be
// one literal name (see literalFileName); nothing outside the folder is ever
// created, deleted or written.
class AttachmentFolder {
 public:
  // The answer of an operation on one file of the folder.
  struct File {
    std::filesystem::path path;  // the file's full path when ok()
    std::string reason;          // "what: which: why" when not ok()
    [[nodiscard]] bool ok() const { return reason.empty(); }
  };

  // $XDG_CACHE_HOME/trevasse/attachments.
  static std::filesystem::path defaultPath();

  explicit AttachmentFolder(std::filesystem::path path = defaultPath());

  // Makes a fresh, empty file of that name: creates the folder when it is
  // missing, deletes an older file of the same name and creates
  // the new one in its place. The caller then writes its bytes to `path`.
  [[nodiscard]] File prepare(const std::string& fileName) const;

  // The file of that name as it stands now; it must be an ordinary file (a
  // symbolic link, a folder or anything else is refused). Creates nothing.
  [[nodiscard]] File existing(const std::string& fileName) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The one literal file name an attachment's Name becomes inside the folder:
// the part after its last '/' or '\'. A name that is then empty, "." or "..",
// or that holds a control character, becomes "attachment-N", N being the
// attachment's position in its message.
std::string literalFileName(std::string_view attachmentName, int position);

}  // namespace trevasse::platform
