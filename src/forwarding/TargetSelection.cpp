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
    chosen = state.MapiSession->AddressBook("Select Target for forwarding", 1);
  } catch (const model::MessagingError&) {
    return;
  }
  // The address book gave no collection at all: treated like a cancel, since
  // there is nothing to take the targets from.
  if (!chosen) return;
  state.ForwardList = chosen;

  const int n = state.ForwardList->Count();
  std::string caption = "Forward to";
  mnuFoward.SetCaption(caption);
  state.TargetCount = 0;
  if (n == 0) {
    mnuFoward.SetChecked(false);
    mnuFoward.SetEnabled(false);
    return;
  }

  for (std::int16_t i = 1; i <= static_cast<std::int16_t>(n); ++i) {
    state.ForwardEntry = state.ForwardList->Item(i);
    const auto entry = state.ForwardEntry ? state.ForwardEntry->AddressEntry() : nullptr;
    if (!entry) boxes.Fatal("Can't access one of the recipient collection");
    caption += " " + entry->Name() + ",";
    mnuFoward.SetCaption(caption);
  }
  caption.pop_back();  // the comma after the last name
  mnuFoward.SetCaption(caption);
  mnuFoward.SetEnabled(true);
}

}  // namespace trevasse::forwarding
