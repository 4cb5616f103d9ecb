#pragma once

#include "model/Model.h"
#include "platform/MessageBoxes.h"
#include "settings/StationConfig.h"

namespace trevasse::fax {

// Whether the message is a fax by the scan rule: by "EMAIL", when one of its
// recipients has an address entry of the rule's address type; by
// "DOCUMENTTYPE", when its own class is the rule's. Both compare in upper case.
//
// A message whose recipients cannot be listed ends the program through a fatal
// box: the store is not what the station was set up for. A rule of any other
// method is shown in a box, and the message counts as no fax.
bool isFax(const settings::ScanRule& rule, model::MailItem& message, platform::MessageBoxes& boxes);

// Whether the rule names one of the two methods; under any other, isFax()
// shows its box at every message.
bool ruleIsValid(const settings::ScanRule& rule);

}  // namespace trevasse::fax
