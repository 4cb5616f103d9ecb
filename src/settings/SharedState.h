#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Model.h"

namespace trevasse::settings {

// The state that more than one part of the program uses. The main window owns
// the one instance and hands it by reference to whoever needs it.
struct SharedState {
  // The forward target list in its names form: the names stored in the
  // settings file at positions 1..TargetCount (position 0 stays empty).
  // TargetCount is 0 when no names are stored, or once targets were chosen in
  // the address book; ForwardList then holds the choice.
  std::vector<std::string> TargetNames;
  std::int16_t TargetCount = 0;

  // The scan rule and the profile, read from the settings file at start-up.
  std::string IniMethod;
  std::string IniParam;
  std::string IniProfile;

  // Handles into the messaging session.
  std::shared_ptr<model::Session> MapiSession;
  std::shared_ptr<model::Folder> InboxFolder;
  std::shared_ptr<model::MessageCollection> InboxMessages;
  std::shared_ptr<model::MailItem> CurMessage;
  std::shared_ptr<model::MailItem> NewMessage;
  std::shared_ptr<model::AttachmentCollection> CurAttachments;
  std::shared_ptr<model::Attachment> CurAttachment;
  std::shared_ptr<model::Attachment> NewAttachment;
  std::shared_ptr<model::RecipientCollection> ForwardList;
  std::shared_ptr<model::Recipient> ForwardEntry;
  std::vector<std::shared_ptr<model::Recipient>> NewRecipients;

  // Empties every messaging handle, in the order the shut-down releases them.
  void releaseMessagingReferences();
};

}  // namespace trevasse::settings
