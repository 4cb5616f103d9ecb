#pragma once

#include <filesystem>
#include <string>

#include "platform/TextPages.h"

namespace trevasse::platform {

// Lays a text out with the mail page's own printer (QtLinePrinter): the same
// page, margins, fonts and line breaking, A4 portrait, into a PDF written to
// the descriptor it is given. Needs a QGuiApplication, but not its thread:
// it draws into a QPdfWriter, whose PDF engine is the one QPrinter uses, and
// Qt lets a QPrinter be painted on outside the GUI thread.
class QtTextTypesetter final : public TextTypesetter {
 public:
  // `temporaryFolder` holds the PDF while it is drawn (see QtLinePrinter).
  explicit QtTextTypesetter(std::filesystem::path temporaryFolder = {})
      : temporaryFolder_(std::move(temporaryFolder)) {}

  Typeset typeset(int textFd, int pdfFd, int pages, const std::string& title,
                  const std::function<bool()>& stopped = {}) override;

 private:
  std::filesystem::path temporaryFolder_;
};

}  // namespace trevasse::platform
