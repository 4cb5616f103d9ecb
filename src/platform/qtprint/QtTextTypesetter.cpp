#include "platform/qtprint/QtTextTypesetter.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "base/FileCalls.h"
#include "platform/FilePrinter.h"
#include "platform/qtprint/QtLinePrinter.h"

namespace trevasse::platform {
namespace {

// Where the line printer's finished PDF goes: into the descriptor the caller
// gave, instead of to a print queue. The caller sends it on.
class PdfInto final : public FilePrinter {
 public:
  explicit PdfInto(int fd) : fd_(fd) {}

  PrintResult printFile(const std::filesystem::path& file, const std::string& title) override {
    std::error_code error;
    const base::UniqueFd pdf = base::openFile(file, O_RDONLY | O_CLOEXEC, error);
    std::string bytes;
    if (!error) error = base::readAll(pdf.get(), bytes);
    if (!error && ::ftruncate(fd_, 0) != 0) error = base::lastError();
    if (!error && ::lseek(fd_, 0, SEEK_SET) != 0) error = base::lastError();
    if (!error) error = base::writeAll(fd_, bytes);
    if (error) {
      (void)title;
      return {base::Outcome::transient("cannot write the laid-out text: " + error.message())};
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

TextTypesetter::Typeset QtTextTypesetter::typeset(int textFd, int pdfFd, int pages,
                                                  const std::string& title,
                                                  const std::function<bool()>& stopped) {
  PdfInto into(pdfFd);
  QtLinePrinter printer(into, title, temporaryFolder_);
  const TextPrinted printed = printTextWithin(printer, textFd, pages, stopped);
  if (printed.outcome.failed()) return {printed.outcome};
  const PrintResult made = printer.endDoc();
  if (made.outcome.ok()) return {.linesLeftOut = printed.linesLeftOut};
  // The line printer names the document in its reasons ("print: title:
  // why"); the caller names it in its own words.
  std::string reason = made.outcome.reason();
  const std::string named = "print: " + title + ": ";
  if (reason.starts_with(named)) reason.erase(0, named.size());
  return {base::Outcome::failure(reason, made.outcome.permanent())};
}

}  // namespace trevasse::platform
