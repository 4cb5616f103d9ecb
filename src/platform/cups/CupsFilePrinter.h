#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FilePrinter.h"
#include "platform/TextPages.h"
#include "platform/cups/DocumentPreparation.h"

namespace trevasse::platform {

// A file larger than this is refused without reaching the print system. A
// faxed page is some tens of kilobytes and a long mailed PDF a few megabytes;
// beyond this size an attachment is no document a station should print
// unattended, and every byte of it would pass through the print filters.
inline constexpr std::uintmax_t kMaxPrintFileBytes = std::uintmax_t{64} * 1024 * 1024;

// Prints files on the default print queue through libcups. The queue is
// chosen the way every CUPS client chooses it: CUPS_SERVER or client.conf
// name the scheduler, and LPDEST, PRINTER, lpoptions or the scheduler's own
// default name the queue, all read afresh for each job so that a queue set up
// while the station runs is used at the next attempt.
//
// The document format is named from the file's content (PDF, PostScript,
// TIFF, PNG, JPEG or plain text); anything else is refused for good. Plain
// text that someone sent is laid out by the station (see TextTypesetter). A TIFF
// is first turned into a PDF of all its pages in a private temporary file,
// removed again once the job is submitted. What takes long runs on a worker
// (DocumentPreparation): the conversion of a TIFF, the check of a sent PDF
// and the layout of a sent text. A document not ready within a frame is
// answered as still preparing, and preparationNotifier() becomes readable
// once it is, for the caller to ask again. A stopped queue, one that does
// not accept jobs, no queue and no scheduler are refusals for now; a format
// the queue cannot print and a file over kMaxPrintFileBytes are refusals for
// good. Each accepted job is one line on standard error. A refusal's reason
// names the file with its control characters escaped (escapeForLog), so it
// stays one line wherever it is shown or stored.
class CupsFilePrinter final : public FilePrinter {
 public:
  // `scratchFolder` holds the PDF made from a TIFF while it is submitted; by
  // default $TMPDIR, or /tmp. `limits` is read at every job, so it may be
  // filled in after the printer is made (the settings are read at load).
  explicit CupsFilePrinter(std::filesystem::path scratchFolder = {});
  // `stopRequested` ends a running preparation early (the program is
  // shutting down); the printer's destruction ends it too.
  explicit CupsFilePrinter(const PrintoutLimits& limits, std::filesystem::path scratchFolder = {},
                           DocumentPreparation::StopRequested stopRequested = {});
  // A printer that lays a sent plain-text file out through `typesetter`,
  // within DocumentPages of the limits, and sends only that PDF. Without one,
  // text goes to the print queue's own filters as it is. The typesetter is
  // used on a worker thread, and must outlive the printer.
  CupsFilePrinter(const PrintoutLimits& limits, TextTypesetter& typesetter,
                  std::filesystem::path scratchFolder = {},
                  DocumentPreparation::StopRequested stopRequested = {});
  ~CupsFilePrinter() override;
  CupsFilePrinter(const CupsFilePrinter&) = delete;
  CupsFilePrinter& operator=(const CupsFilePrinter&) = delete;
  // The printer keeps a reference to its limits, which must outlive it.
  CupsFilePrinter(PrintoutLimits&& limits, std::filesystem::path scratchFolder = {}) = delete;

  PrintResult printFile(const std::filesystem::path& file, const std::string& title) override;
  // A file someone sent: before anything goes out, PostScript is refused
  // unless the limits allow it, a PDF is opened with poppler (one that needs
  // a password or does not open is refused, and one with a page more than
  // kMaxPageToPaper times the largest paper of the queue), and a PDF or TIFF
  // of more pages than the limits allow is refused, all for good.
  PrintResult printSentFile(const std::filesystem::path& file, const std::string& title,
                            const JobCreated& created) override;
  // Tells `created` of the job between its creation and the sending of its
  // document (IPP Create-Job, then Send-Document).
  PrintResult printFileTracked(const std::filesystem::path& file, const std::string& title,
                               const JobCreated& created) override;
  // Asks the scheduler (it keeps the history of finished jobs): a job still
  // waiting for its document is cancelled and lost; one that is pending,
  // printing, stopped, held by someone or completed was received; a cancelled
  // or aborted one, or one the scheduler no longer knows, is lost.
  JobFate fateOf(const PrintJob& job) override;
  // Asks the scheduler for the job's state, its reasons, the pages that came
  // out, and the reasons its printer gives (out of paper, stopped).
  JobProgress progressOf(const PrintJob& job) override;

  // Readable once a document's preparation has finished; preparationSeen()
  // empties it.
  [[nodiscard]] int preparationNotifier() const { return preparation_.notifier(); }
  void preparationSeen() const { preparation_.seen(); }
  // Whether a document is being prepared, or is ready and not yet printed.
  [[nodiscard]] bool preparing() const { return preparation_.busy(); }

 private:
  PrintResult print(const std::filesystem::path& file, const std::string& title,
                    const JobCreated& created, bool sent);

  const PrintoutLimits& limits_;
  TextTypesetter* typesetter_ = nullptr;
  std::filesystem::path scratchFolder_;
  // The one connection to the scheduler, kept from job to job, and what it
  // told of each queue's capabilities.
  std::unique_ptr<class CupsScheduler> scheduler_;
  // Last: a preparation still running ends before the rest goes.
  DocumentPreparation preparation_;
};

// The job name the print queue shows for `title`: control characters are
// escaped as in the log, bytes that are no UTF-8 become '?', and it is cut to
// the 255 bytes a job name may have, at a character boundary.
std::string jobNameFor(std::string_view title);

}  // namespace trevasse::platform
