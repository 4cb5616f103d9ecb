#include "forwarding/TargetSelection.h"

#include <string>

#include "model/MessagingError.h"

namespace trevasse::forwarding {

void selectTargets(model::Session* session, settings::ForwardTargets& targets,
                   platform::MenuItem& forwardOption, platform::MessageBoxes& boxes) {
  // Before the first tick there is no session to ask; a cancelled dialog is an
  // error of the address book. Either way nothing changes.
  if (session == nullptr) return;
  std::shared_ptr<model::RecipientCollection> chosen;
  try {
    chosen = session->pickAddresses("Select Target for forwarding", 1);
  } catch (const model::MessagingError&) {
    return;
  }
  // The address book gave no collection at all: treated like a cancel, since
  // there is nothing to take the targets from.
  if (!chosen) return;
  targets.chosen = chosen;
  // The names are kept beside the caption, which cannot tell a comma inside
  // a name from one between names, so that they are stored one by one.
  targets.names.clear();

  const int count = chosen->count();
  std::string caption = "Forward to";
  forwardOption.setCaption(caption);
  if (count == 0) {
    forwardOption.setChecked(false);
    forwardOption.setEnabled(false);
    return;
  }

  for (int position = 1; position <= count; ++position) {
    const std::shared_ptr<model::Recipient> recipient = chosen->item(position);
    const auto entry = recipient ? recipient->addressEntry() : nullptr;
    if (!entry) boxes.fatal("Can't access one of the recipient collection");
    caption += " " + entry->name() + ",";
    targets.names.push_back(entry->name());
    forwardOption.setCaption(caption);
  }
  caption.pop_back();  // the comma after the last name
  forwardOption.setCaption(caption);
  forwardOption.setEnabled(true);
}

}  // namespace trevasse::forwarding
