#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "platform/cups/TiffToPdf.h"

namespace trevasse::platform {

// How long one prepare() may take, reading the TIFF included, before it
// answers "still running": well inside one frame of the window (16 ms). A
// fax of a few pages is converted within it and printed at once; a longer
// one goes on beside the window.
inline constexpr std::chrono::milliseconds kPreparationPatience{10};

// Turns TIFFs into PDFs on a worker thread, one at a time, so that a fax of
// many pages (a tenth of a second to seconds of work) never holds the window
// that asks for it. The caller asks again with the same TIFF until the PDF is
// ready; notifier() becomes readable when a conversion has finished, so the
// caller need not poll.
//
// A conversion is known by what it converts: the TIFF's bytes, the paper and
// the limits. The station saves an attachment anew whenever it prints it, so
// the file differs from ask to ask while its bytes stay the same. Whoever
// asks first with the same bytes takes the PDF; each PDF is taken once.
//
// A conversion ends early when the preparation is destroyed or
// `stopRequested` says so (a shut-down), with a transient outcome: the next
// run converts the TIFF afresh.
class TiffPreparation {
 public:
  using StopRequested = std::function<bool()>;

  explicit TiffPreparation(StopRequested stopRequested = {},
                           std::chrono::milliseconds patience = kPreparationPatience);
  ~TiffPreparation();
  TiffPreparation(const TiffPreparation&) = delete;
  TiffPreparation& operator=(const TiffPreparation&) = delete;

  // A finished conversion: its outcome, and the PDF (read from its start).
  struct Finished {
    TiffConversion conversion;
    base::UniqueFd pdf;
  };
  // The finished conversion, or else how far the work has got, in words
  // ("preparing page 3 of 100", "waiting for another TIFF to be converted").
  struct Answer {
    std::optional<Finished> finished;
    std::string progress;
  };

  // Makes the private file a PDF is written to; an invalid descriptor, with
  // the reason in `why`, when it cannot.
  using ScratchFile = std::function<base::UniqueFd(std::string& why)>;

  // The conversion of the TIFF behind `tiffFd` into a PDF on `sheet` within
  // `limits`: started now (its PDF written to a file from `scratchFile`),
  // still running, or finished and handed over. While another TIFF is being
  // converted this one waits its turn; a finished conversion that nobody took
  // gives way to it.
  Answer prepare(int tiffFd, const ScratchFile& scratchFile, const Sheet& sheet,
                 const TiffLimits& limits);

  // Readable once a conversion has finished; seen() empties it.
  [[nodiscard]] int notifier() const { return finished_.get(); }
  void seen() const;
  // Whether a conversion is running, or finished and not yet taken.
  [[nodiscard]] bool busy() const;

 private:
  struct Work;
  // What a conversion is known by. The TIFF's bytes themselves, not a hash
  // of them: a sender must not be able to make a TIFF of their own pass for
  // someone else's fax. A TIFF is at most a few megabytes.
  struct Key {
    std::string bytes;
    Sheet sheet;
    TiffLimits limits;
  };

  static bool same(const Key& a, const Key& b);
  using Deadline = std::chrono::steady_clock::time_point;
  Answer start(Key key, int tiffFd, const ScratchFile& scratchFile,
               std::unique_lock<std::mutex>& lock, Deadline patience);
  Answer awaitOwn(std::unique_lock<std::mutex>& lock, Deadline patience);
  void run(Work& work);

  StopRequested stopRequested_;
  std::chrono::milliseconds patience_;
  base::UniqueFd finished_;  // an eventfd the worker writes to when it is done
  mutable std::mutex mutex_;
  std::condition_variable done_;
  // The conversion under way or waiting to be taken. Last: its thread ends
  // before anything it uses.
  std::unique_ptr<Work> work_;
};

}  // namespace trevasse::platform
