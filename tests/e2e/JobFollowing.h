#pragma once

// A station counts a fax or mail as printed once its job has completed, which
// takes the scheduler a moment: these ticks let it finish in between.

#include "e2e/StationRig.h"

namespace trevasse::e2e {

// A tick that hands the jobs over, then one once the scheduler has finished
// every job, which follows them to their end.
inline void tickUntilPrinted(StationRig& rig) {
  rig.tick();
  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();
}

}  // namespace trevasse::e2e
