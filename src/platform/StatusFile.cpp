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
  std::error_code error = base::makeFolder(path_.parent_path());
  if (!error) error = writeFileAtomically(path_, text + "\n");
  if (error) {
    if (!failureLogged_) logLine("status: " + path_.string() + ": " + error.message());
    failureLogged_ = true;
    return;
  }
  failureLogged_ = false;
}

}  // namespace trevasse::platform
