#include "platform/StatusFile.h"

#include <system_error>

#include "base/Maildir.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/StatusSummary.h"

namespace trevasse::platform {

std::filesystem::path StatusFile::defaultPath() { return runtimeDirectory() / "status"; }

void StatusFile::show(const std::string& text) {
  if (const std::string_view standing = standingPart(text); logged_ != standing) {
    logLine("status: " + text);
    logged_ = std::string(standing);
  }
  const std::string content = text + "\n";
  std::error_code error = writeFileAtomically(path_, content);
  // The folder is made when a write finds it missing: at the first write
  // after a boot or a log-out emptied the runtime folder, and again when the
  // system cleaned it up while the station runs. Making it before every
  // write would cost two system calls a change for a folder that is nearly
  // always there.
  if (error == std::errc::no_such_file_or_directory) {
    error = base::makeFolder(path_.parent_path());
    if (!error) error = writeFileAtomically(path_, content);
  }
  if (error) {
    if (!failureLogged_) logLine("status: " + path_.string() + ": " + error.message());
    failureLogged_ = true;
    return;
  }
  failureLogged_ = false;
}

}  // namespace trevasse::platform
