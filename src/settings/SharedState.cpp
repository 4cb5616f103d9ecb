#include "settings/SharedState.h"

namespace trevasse::settings {

void SharedState::releaseMessagingReferences() {
  MapiSession.reset();
  InboxFolder.reset();
  InboxMessages.reset();
  CurMessage.reset();
  NewMessage.reset();
  CurAttachments.reset();
  CurAttachment.reset();
  NewAttachment.reset();
  ForwardList.reset();
  ForwardEntry.reset();
  // NewRecipients holds one handle per target of the last forwarding, if any.
  for (auto& recipient : NewRecipients) recipient.reset();
}

}  // namespace trevasse::settings
