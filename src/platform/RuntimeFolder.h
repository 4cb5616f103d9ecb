#pragma once

#include <filesystem>

#include "base/Outcome.h"

namespace trevasse::platform {

// Sees to it that XDG_RUNTIME_DIR names a folder of the running user's
// alone. A login session sets it; a station started from cron, su or a
// container often has none, and Qt then warns at every start and picks a
// folder of its own. Without the variable the station takes
// $TMPDIR/trevasse-runtime-UID (or /tmp/...), made with mode 0700; when that
// path is taken by anything but such a folder of the user's (another user may
// have put it there first), a fresh folder beside it. The variable is set
// for the rest of the run. Fails, leaving the variable unset, only when no
// folder can be made.
base::Outcome provideRuntimeFolder();

// Whether `folder` is a real directory (no link) owned by `user` that no one
// else may enter.
bool isPrivateFolderOf(const std::filesystem::path& folder, unsigned user);

}  // namespace trevasse::platform
