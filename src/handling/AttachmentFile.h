#pragma once

#include <optional>
#include <string>

#include "handling/Completion.h"
#include "model/Model.h"
#include "platform/AttachmentFolder.h"

namespace trevasse::handling {

// Saves one attachment of the message being handled as its file in the
// temporary folder, for the handling step `step` (a fax's attachment to be
// printed, or the forward step whose copy takes the file back in).
//
// The file is named literalFileName(Name, position); an attachment whose name
// cannot be a file name gets "attachment-N" with the extension of the kind of
// document it holds. An older file of that name is deleted first. The answer
// is the file, written and held open: the caller prints it or reads it back
// through the answer alone, never by its name, and the file is removed from
// the folder once the answer goes away. Otherwise the reason has been
// reported through completion.stepFailed() and the answer is nothing: the
// caller must then stop.
std::optional<platform::SavedFile> saveAttachment(Completion& completion,
                                                  const model::MailItem& message,
                                                  const std::string& step,
                                                  const platform::AttachmentFolder& folder,
                                                  model::Attachment& attachment, int position);

}  // namespace trevasse::handling
