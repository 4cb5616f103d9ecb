#include "handling/AttachmentFile.h"

namespace trevasse::handling {

std::optional<std::filesystem::path> saveAttachment(Completion& completion,
                                                    const model::MailItem& message,
                                                    const std::string& step,
                                                    const platform::AttachmentFolder& folder,
                                                    model::Attachment& attachment, int position) {
  const std::string name = platform::literalFileName(attachment.name(), position);
  const platform::AttachmentFolder::File prepared = folder.prepare(name);
  if (!prepared.ok()) {
    completion.stepFailed(message, step, prepared.reason, false);
    return std::nullopt;
  }
  try {
    attachment.writeToFile(prepared.path.string());
  } catch (const model::MessagingError& error) {
    completion.stepFailed(message, step, "save: " + prepared.path.string() + ": " + error.what(),
                          error.permanent());
    return std::nullopt;
  }
  // What is used afterwards must be the file just written, never something
  // else that has come to stand under its name.
  const platform::AttachmentFolder::File written = folder.existing(name);
  if (!written.ok()) {
    completion.stepFailed(message, step, written.reason, false);
    return std::nullopt;
  }
  return written.path;
}

}  // namespace trevasse::handling
