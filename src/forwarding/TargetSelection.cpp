#include "forwarding/TargetSelection.h"

#include <cstdint>
#include <string>

#include "model/MessagingError.h"

namespace trevasse::forwarding {

void SelectTargets(settings::SharedState& state, platform::MenuItem& mnuFoward,
                   platform::MessageBoxes& boxes) {
  // Before the first tick there is no session to ask; a cancelled dialog is an
  // error of the address book. Either way nothing changes.
  if (!state.MapiSession) return;
  std::shared_ptr<model::RecipientCollection> chosen;
  try {
    chosen = state.MapiSession->pickAddresses("Select Target for forwarding", 1);
  } catch (const model::MessagingError&) {
    return;
  }
  // The address book gave no collection at all: treated like a cancel, since
  // there is nothing to take the targets from.
  if (!chosen) return;
  state.ForwardList = chosen;

  const int n = state.ForwardList->count();
  std::string caption = "Forward to";
  mnuFoward.setCaption(caption);
  state.TargetCount = 0;
  if (n == 0) {
    mnuFoward.setChecked(false);
    mnuFoward.setEnabled(false);
    return;
  }

  for (std::int16_t i = 1; i <= static_cast<std::int16_t>(n); ++i) {
    state.ForwardEntry = state.ForwardList->item(i);
    const auto entry = state.ForwardEntry ? state.ForwardEntry->addressEntry() : nullptr;
    if (!entry) boxes.fatal("Can't access one of the recipient collection");
    caption += " " + entry->name() + ",";
    mnuFoward.setCaption(caption);
  }
  caption.pop_back();  // the comma after the last name
  mnuFoward.setCaption(caption);
  mnuFoward.setEnabled(true);
}

}  // namespace trevasse::forwarding
