#pragma once

#include <filesystem>
#include <string>

#include "base/Outcome.h"
#include "base/UniqueFd.h"

namespace trevasse::platform {

// Two stations on one data folder would both print every fax: the journal
// and the Outbox are one station's alone. The first to start holds a lock on
// a file in the folder for as long as it runs (the system drops it when the
// process ends, however it ends); a second one is refused.
class SingleStation {
 public:
  // Takes the lock on `folder`/lock, creating the folder when it is missing.
  static base::Outcome claim(const std::filesystem::path& folder, SingleStation& holder);

 private:
  base::UniqueFd lock_;
};

}  // namespace trevasse::platform
