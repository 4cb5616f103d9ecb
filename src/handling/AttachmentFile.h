#pragma once

#include <filesystem>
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
// The file is named literalFileName(Name, position); an older file of that
// name is deleted first. The answer is the file's path once the attachment's
// bytes are written and the file stands there as an ordinary file. Otherwise
// the reason has been reported through completion.stepFailed() and the answer
// is nothing: the caller must then stop, and never fall back on whatever else
// stands under that name, which belongs to another message.
std::optional<std::filesystem::path> saveAttachment(Completion& completion,
                                                    const model::MailItem& message,
                                                    const std::string& step,
                                                    const platform::AttachmentFolder& folder,
                                                    model::Attachment& attachment, int position);

}  // namespace trevasse::handling
