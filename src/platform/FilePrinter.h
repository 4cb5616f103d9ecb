#pragma once

#include <filesystem>
#include <string>

namespace trevasse::platform {

// The outcome of handing one file to the print system.
struct PrintResult {
  enum class Status {
    Accepted,   // the print system took the job
    Transient,  // refused for now (no scheduler, no default queue, queue stopped); try again later
    Permanent,  // refused for good (a format the queue cannot print, a file too large)
  };

  Status status = Status::Accepted;
  int jobId = 0;       // the print system's job number when accepted
  std::string reason;  // why it was refused, "what: which: why"

  [[nodiscard]] bool accepted() const { return status == Status::Accepted; }
};

// Prints a whole file on the default printer, the way a desktop's "print"
// action for a file would.
class FilePrinter {
 public:
  virtual ~FilePrinter() = default;
  // `title` names the job in the print queue.
  virtual PrintResult PrintFile(const std::filesystem::path& file, const std::string& title) = 0;
};

}  // namespace trevasse::platform
