#pragma once

#include "platform/MessageBoxes.h"
#include "platform/StationView.h"
#include "settings/SharedState.h"

namespace trevasse::forwarding {

// "Set Target": lets the user choose the forward targets in the address book.
// A choice with entries becomes the forward list for the rest of the run
// (state.ForwardList, state.TargetCount 0) and the caption of the forward item
// ("Forward to Ann, Bob"), which is also the form the names are stored in at
// exit. An empty choice switches forwarding off. Cancelling the dialog, or a
// click before the session is open, changes nothing.
void SelectTargets(settings::SharedState& state, platform::MenuItem& mnuFoward,
                   platform::MessageBoxes& boxes);

}  // namespace trevasse::forwarding
