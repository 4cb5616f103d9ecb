#pragma once

#include <filesystem>
#include <string>

#include "base/Outcome.h"
#include "base/UniqueFd.h"

namespace trevasse::platform {

// Two stations on one data folder, or on one Maildir, would both print every
// fax: the journal and the Outbox are one station's alone, and so is the
// Inbox it marks read. The first to start holds a lock on a file in the
// folder for as long as it runs (the system drops it when the process ends,
// however it ends), with its process number written in it; a second one is
// refused, told which process holds it.
// What a station locks and how a refusal names it.
struct LockPlace {
  std::string fileName = "lock";     // the lock file in the folder
  std::string what = "data folder";  // the folder, in words
  std::string step = "start";        // what the refusal's line begins with
};

class SingleStation {
 public:
  // Takes the lock on the place's file in `folder`, creating the folder when
  // it is missing.
  static base::Outcome claim(const std::filesystem::path& folder, SingleStation& holder,
                             const LockPlace& place = LockPlace());

 private:
  base::UniqueFd lock_;
};

}  // namespace trevasse::platform
