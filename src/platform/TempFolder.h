#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevasse::platform {

// The temporary folder "C:\TEMP", where an attachment is saved before it is
// printed or forwarded.
//
// Drive C: is a private folder of the running user ($XDG_CACHE_HOME/trevasse/
// drive_c, created 0700). Folder names on the drive match without regard to
// letter case, so "C:\TEMP" and "C:\Temp" are one folder: an existing "Temp"
// or "temp" is used as it is, and only when none exists is "TEMP" created.
//
// Every file in the folder is reached relative to the opened folder and never
// through a symbolic link, and is created 0600. A file name handed in must be
// one literal name (see literalFileName); nothing outside the folder is ever
// created, deleted or written.
class TempFolder {
 public:
  // The answer of an operation on one file of the folder.
  struct File {
    std::filesystem::path path;  // the file's full path when ok()
    std::string error;           // "what: which: why" when not ok()
    [[nodiscard]] bool ok() const { return error.empty(); }
  };

  // $XDG_CACHE_HOME/trevasse/drive_c.
  static std::filesystem::path defaultDrive();

  explicit TempFolder(std::filesystem::path drive = defaultDrive());

  // Makes a fresh, empty file of that name: creates the drive and the folder
  // when they are missing, deletes an older file of the same name and creates
  // the new one in its place. The caller then writes its bytes to `path`.
  [[nodiscard]] File prepare(const std::string& fileName) const;

  // The file of that name as it stands now; it must be an ordinary file (a
  // symbolic link, a folder or anything else is refused). Creates nothing.
  [[nodiscard]] File existing(const std::string& fileName) const;

  [[nodiscard]] const std::filesystem::path& drive() const { return drive_; }

  // The name the folder is created with when none of any letter case exists.
  static constexpr std::string_view kFolderName = "TEMP";

 private:
  std::filesystem::path drive_;
};

// The one literal file name an attachment's Name becomes inside the folder:
// the part after its last '/' or '\'. A name that is then empty, "." or "..",
// or that holds a control character, becomes "attachment-N", N being the
// attachment's position in its message.
std::string literalFileName(std::string_view attachmentName, int position);

}  // namespace trevasse::platform
