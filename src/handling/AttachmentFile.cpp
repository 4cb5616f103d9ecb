/*
 * Takes an attachment from its name to an open, written file in stages: create, write, then rename
 * if the name was only a fallback. Each failing stage reports once and returns nothing.
 */
#include "handling/AttachmentFile.h"

namespace trevasse::handling {

std::optional<platform::SavedFile> saveAttachment(Completion& completion,
                                                  const model::MailItem& message,
                                                  const std::string& step,
                                                  const platform::AttachmentFolder& folder,
                                                  model::Attachment& attachment, int position) {
  const std::optional<std::string> usable = platform::usableFileName(attachment.name());
  // The fallback has no document kind yet, since nothing has been written that could show it.
  platform::AttachmentFolder::Created created =
      folder.create(usable.value_or(platform::fallbackFileName(position)));
  if (!created.file) {
    completion.stepFailed(message, step, created.reason, false);
    return std::nullopt;
  }
  platform::SavedFile& file = *created.file;
  try {
    attachment.writeToDescriptor(file.descriptor());
  } catch (const model::MessagingError& error) {
    // The error itself decides whether the step is tried again; failures to create or rename are
    // passed on as transient.
    completion.stepFailed(message, step, "save: " + file.path().string() + ": " + error.what(),
                          error.permanent());
    return std::nullopt;
  }
  // Only the bytes can tell what a nameless attachment is, so its name waits
  // for them: "attachment-1.pdf" says more to whoever sees the job or the log.
  if (!usable) {
    const std::string named = platform::fallbackFileName(position, file.kind());
    std::string reason;
    // A file that already bears this name is not renamed.
    if (named != file.name() && !file.rename(named, reason)) {
      completion.stepFailed(message, step, reason, false);
      return std::nullopt;
    }
  }
  // The file is a member of a local, so without the move this return would ask for a copy.
  return std::move(created.file);
}

}  // namespace trevasse::handling
