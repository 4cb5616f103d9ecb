#include "handling/AttachmentFile.h"

namespace trevasse::handling {

std::optional<std::filesystem::path> saveAttachment(Completion& completion,
                                                    const model::MailItem& message,
                                                    const std::string& step,
                                                    const platform::TempFolder& folder,
                                                    model::Attachment& attachment, int position) {
  const std::string name = platform::literalFileName(attachment.name(), position);
  const platform::TempFolder::File prepared = folder.prepare(name);
  if (!prepared.ok()) {
    completion.stepFailed(message, step, prepared.error, false);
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
  const platform::TempFolder::File written = folder.existing(name);
  if (!written.ok()) {
    completion.stepFailed(message, step, written.error, false);
    return std::nullopt;
  }
  return written.path;
}

}  // namespace trevasse::handling
