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
struct PrintResult {
  base::Outcome outcome = base::Outcome::done();
  int jobId = 0;  // the print system's job number when accepted

  [[nodiscard]] bool accepted() const { return outcome.ok(); }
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

  // What became of `job`, made through PrintFileTracked in an earlier run. A
  // printer that cannot ask says it was lost, so the file is printed again.
  virtual JobFate fateOf(const PrintJob& job) {
    (void)job;
    return JobFate::Lost;
  }
};

}  // namespace trevasse::platform
