#pragma once

#include "model/Model.h"
#include "platform/MessageBoxes.h"
#include "platform/StationView.h"
#include "settings/StationConfig.h"

namespace trevasse::forwarding {

// "Set Target": lets the user choose the forward targets in the session's
// address book. A choice with entries becomes the forward list for the rest
// of the run (targets.chosen, the entries' names in targets.names, which is
// what is stored at exit) and the caption of the forward option ("Forward
// to Ann, Bob"). An
// empty choice switches forwarding off. Cancelling the dialog, or a click
// before the session is open (no session), changes nothing.
void selectTargets(model::Session* session, settings::ForwardTargets& targets,
                   platform::MenuItem& forwardOption, platform::MessageBoxes& boxes);

}  // namespace trevasse::forwarding
