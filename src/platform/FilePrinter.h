#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/Outcome.h"

namespace trevasse::platform {

// The outcome of handing one file to the print system: done when the print
// system took the job; transient when it refused for now (no scheduler, no
// default queue, a stopped queue), so a later attempt may work; permanent when
// it refused for good (a format the queue cannot print, a file too large). A
// refusal's reason reads "print: which: why".
//
// A document that takes long to make ready (a TIFF of many pages turned into
// a PDF) is prepared beside the caller, which is not held up meanwhile: the
// result then says `preparing`, with a transient outcome whose reason tells
// how far it got ("print: order.tif: preparing page 3 of 100"). Nothing has
// gone to the print system; the caller asks again with the same file later,
// and the prepared document is sent then.
struct PrintResult {
  base::Outcome outcome = base::Outcome::done();
  int jobId = 0;  // the print system's job number when accepted
  // The sheets the accepted document takes, where the printer can tell
  // (0 where it cannot): what the station's daily page count adds up.
  int pages = 0;
  bool preparing = false;

  [[nodiscard]] bool accepted() const { return outcome.ok(); }

  static PrintResult stillPreparing(const std::string& progress) {
    return {.outcome = base::Outcome::transient(progress), .preparing = true};
  }
};

// A job the print system has made: the queue it went to and its number there.
struct PrintJob {
  std::string queue;
  int jobId = 0;
};

// What became of a job that an earlier run made but did not live to hear
// accepted (the program was killed while the document went out, or just after).
enum class JobFate {
  Received,  // the print system has the whole document: it prints, or has printed, it
  Lost,      // it never got it whole; the job is cancelled and prints nothing
  Unknown,   // the print system cannot tell now (it does not answer); ask again later
};

// Where a job stands that the print system has taken, as far as the station
// cares: whether its pages may still come out, came out, or will not.
struct JobProgress {
  enum class Stage {
    Underway,             // pending or printing, and nothing stands in its way
    Waiting,              // held, or its printer stopped: someone has to act (`reasons`)
    Completed,            // it printed
    CompletedWithErrors,  // it ended, but the printer or a filter reported errors (`reasons`)
    Aborted,              // the print system gave it up (`reasons`) after `pagesOut` pages
    Canceled,             // a person cancelled it once it held its document (`canceledBy`)
    TimedOut,             // the print system cancelled it at its time limit
    Lost,                 // the print system does not have it: never whole, or forgotten,
                          // or cancelled before its document arrived
    Unknown,              // the print system cannot tell now (it does not answer)
  };
  Stage stage = Stage::Completed;
  int pagesOut = 0;          // the pages that came out so far (job-impressions-completed)
  std::string reasons{};     // why it waits or failed, in words ("out of paper")
  std::string canceledBy{};  // who cancelled it ("its owner root", "an operator")
};

// Told the moment the print system has made a job, before its document goes
// out, so that the caller can keep the job's number where a crash does not
// lose it. Returning false gives the job up: it is cancelled and the print is
// refused for now.
using JobCreated = std::function<bool(const PrintJob&)>;

// For a printer that has no moment between making a job and sending its
// document: it tells `created` of the job once the job is accepted.
inline PrintResult tellAcceptedJob(PrintResult result, const JobCreated& created) {
  if (result.accepted() && created) (void)created({{}, result.jobId});
  return result;
}

// What the station lets through to the printer, as the [Printout] section of
// Trevasse.ini sets it: whoever can send the station mail chooses what it
// prints, so a document that would block the printer or burn its paper is
// refused before it goes out.
struct PrintoutLimits {
  // A PDF or TIFF that someone sent with more pages than this is refused; 0
  // is no cap. The station's own mail page is not held to it.
  int documentPages = 100;
  // PostScript is a program, which can run for ever in the print filters: it
  // goes to the printer only when this says so.
  bool postScript = false;
  // Every job is cancelled by the print system after this many minutes
  // (job-cancel-after); 0 is no limit.
  int jobMinutes = 10;
  // The pages that may go to the printer in one local day, all jobs
  // together; past them an ordinary mail's page waits for the next day,
  // while faxes still print. 0 is no cap.
  int dailyPages = 2000;
};

// Prints a whole file on the default printer, the way a desktop's "print"
// action for a file would.
class FilePrinter {
 public:
  virtual ~FilePrinter() = default;
  // `title` names the job in the print queue.
  virtual PrintResult printFile(const std::filesystem::path& file, const std::string& title) = 0;

  // PrintFile, telling `created` of the job before its document goes out. A
  // printer that has no such moment tells it once the job is accepted.
  virtual PrintResult printFileTracked(const std::filesystem::path& file, const std::string& title,
                                       const JobCreated& created) {
    return tellAcceptedJob(printFile(file, title), created);
  }

  // PrintFileTracked for a file that someone sent the station (a fax's
  // attachment): a printer that knows the PrintoutLimits refuses, for good, a
  // file over them. One that does not know them prints it as any file. The
  // station hands such a file over as /proc/self/fd/N of the descriptor it
  // wrote the file through, so the printer must open `file` once and work
  // from that one descriptor.
  virtual PrintResult printSentFile(const std::filesystem::path& file, const std::string& title,
                                    const JobCreated& created) {
    return printFileTracked(file, title, created);
  }

  // What became of `job`, made through PrintFileTracked in an earlier run. A
  // printer that cannot ask says it was lost, so the file is printed again.
  virtual JobFate fateOf(const PrintJob& job) {
    (void)job;
    return JobFate::Lost;
  }

  // Where `job`, made through PrintFileTracked, stands now. A printer that
  // cannot ask says it completed: the job counts as printed once accepted.
  virtual JobProgress progressOf(const PrintJob& job) {
    (void)job;
    return {};
  }
};

}  // namespace trevasse::platform
