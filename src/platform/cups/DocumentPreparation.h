#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/EventSignal.h"
#include "base/Outcome.h"
#include "base/UniqueFd.h"
#include "platform/cups/PdfCheck.h"
#include "platform/cups/TiffToPdf.h"

namespace trevasse::platform {

// How long the prepare() that starts a work waits for it before it answers
// "still running": well inside one frame of the window (16 ms). A fax of a
// few pages, an ordinary PDF or a short text is ready within it and printed
// at once; a longer one goes on beside the window, and a later prepare()
// answers at once (the end of the work raises the notifier). Comparing a
// document saved anew with the one being prepared comes on top, about half a
// millisecond per MiB.
inline constexpr std::chrono::milliseconds kPreparationPatience{10};

// How long a finished result waits to be taken. The window asks again as
// soon as a preparation finishes; one nobody came back for belongs to a
// message that was handled or deleted meanwhile, and its bytes (up to the
// largest printable file) are let go.
inline constexpr std::chrono::minutes kUnclaimedResultKept{5};

// What is to be made of a document before it goes to the printer. Each kind
// carries what its result depends on besides the document's bytes.
struct TiffToPdfRecipe {  // a TIFF turned into a PDF of all its pages
  Sheet sheet;
  TiffLimits limits;
  friend bool operator==(const TiffToPdfRecipe&, const TiffToPdfRecipe&) = default;
};
struct PdfCheckRecipe {  // a PDF opened the way a viewer would, and its pages counted
  int pages = 0;         // at most this many pages (0: any number)
  // No page more than four times this paper (none: any size). Part of the
  // recipe, so that a PDF checked against a queue's earlier papers is
  // checked again once the queue offers others.
  std::optional<PaperSize> largestPaper{};
  friend bool operator==(const PdfCheckRecipe&, const PdfCheckRecipe&) = default;
};
struct TextLayoutRecipe {  // a plain text laid out as a PDF of at most `pages` pages
  int pages = 0;
  std::string title;  // the PDF's title
  friend bool operator==(const TextLayoutRecipe&, const TextLayoutRecipe&) = default;
};
using Recipe = std::variant<TiffToPdfRecipe, PdfCheckRecipe, TextLayoutRecipe>;

// What preparing a document made of it.
struct PreparedDocument {
  // Done when the document may go out; a failure's reason says why not.
  base::Outcome outcome = base::Outcome::done();
  // The PDF made of the document, read from its start; none where the
  // document itself goes out.
  base::UniqueFd pdf{};
  int pages = 0;  // the pages that go out, where known (0 where not)
  // What the log should say about the preparation, a line each.
  std::vector<std::string> notes{};
};

// Makes documents ready for the printer on worker threads, so that a job that
// takes a tenth of a second to seconds (a fax of many pages converted, a PDF
// of thousands of pages opened, a long text laid out) never holds the window
// that asks for it. The caller asks again with the same document until it is
// ready; notifier() becomes readable when a preparation has finished, so the
// caller need not poll.
//
// One preparation of each kind runs at a time: a second TIFF waits for the
// first, but a PDF is never held up behind a TIFF or a text.
//
// A preparation is known by its recipe and its document: the very file it
// was started from, unchanged since, is known at once, without being read
// (the station keeps the file it saved while its document is prepared);
// another file is known by its bytes, when the attachment was saved anew.
// The preparation keeps the file it was started from open until its result
// is taken, so that no other file can come by its inode meanwhile. Whoever
// asks first with the same document and recipe takes the result; each result
// is taken once. Bytes are compared themselves, not a hash of them: a sender
// must not be able to make a document of their own pass for someone else's.
// The worker reads them; the caller reads another file only to compare it
// with one of the same size and kind, chunk by chunk, stopping at the first
// difference. Once a result is taken, or given up, its worker frees what it
// held (the bytes of a large document take a frame's time to give back) and
// ends by itself; a later call joins it.
//
// A preparation ends early when the preparation object is destroyed or
// `stopRequested` says so (a shut-down), with a transient outcome: the next
// run prepares the document afresh. Work that cannot be interrupted (a PDF
// opened by poppler) runs to its end first.
//
// prepare(), seen() and busy() are called from one thread, the window's.
class DocumentPreparation {
 public:
  using StopRequested = std::function<bool()>;

  // The work itself, run on the worker: `fd` is the document (read it from
  // its start; the worker's own descriptor), `bytes` its whole content.
  // `control` says when to stop and is told the pages as they begin.
  using Work = std::function<PreparedDocument(int fd, std::string_view bytes,
                                              const ConversionControl& control)>;

  explicit DocumentPreparation(StopRequested stopRequested = {},
                               std::chrono::milliseconds patience = kPreparationPatience);
  ~DocumentPreparation();
  DocumentPreparation(const DocumentPreparation&) = delete;
  DocumentPreparation& operator=(const DocumentPreparation&) = delete;

  // The finished preparation, or else how far the work has got, in words
  // ("preparing page 3 of 100", "waiting for another TIFF to be converted").
  struct Answer {
    std::optional<PreparedDocument> finished;
    std::string progress;
  };

  // The preparation of the document behind `fd` after `recipe`, done by
  // `work`: started now, still running, or finished and handed over. While
  // another document of the same kind is being prepared this one waits its
  // turn; a finished one that nobody took gives way to it.
  Answer prepare(int fd, Recipe recipe, Work work);

  // Readable once a preparation has finished; seen() empties it.
  [[nodiscard]] int notifier() const { return finished_.fd(); }
  void seen() const;
  // Whether a preparation is running, or finished and not yet taken.
  [[nodiscard]] bool busy() const;

 private:
  struct Running;
  using Deadline = std::chrono::steady_clock::time_point;
  using Lane = std::unique_ptr<Running>;

  // Whether the document behind `fd` is the one `lane` prepares, as far as
  // can be told by `patience`.
  enum class Match { Same, Other, NotYetKnown };
  Match match(const Lane& lane, const Recipe& recipe, int fd, const struct stat& file,
              std::unique_lock<std::mutex>& lock, Deadline patience);
  Answer start(Lane& lane, Recipe recipe, const struct stat& file, int fd, Work work,
               std::unique_lock<std::mutex>& lock, Deadline patience);
  Answer awaitOwn(Lane& lane, std::unique_lock<std::mutex>& lock, Deadline patience);
  // Hands over the finished result of `lane` and lets go of the rest.
  Answer takeResult(Lane& lane, std::unique_lock<std::mutex>& lock);
  // Lets go of results that waited longer than kUnclaimedResultKept.
  void dropUnclaimed(std::chrono::steady_clock::time_point now);
  // Empties `lane`: its worker stops, lets go of what it holds and ends by
  // itself, in its own thread. Called with the mutex held.
  void letGo(Lane& lane);
  // The preparations let go of whose workers have ended, to be joined once
  // the mutex is free. Called with the mutex held.
  std::vector<Lane> takeEndedWorkers();
  static Answer progressOf(const Running& running);
  void run(Running& running);

  StopRequested stopRequested_;
  std::chrono::milliseconds patience_;
  base::EventSignal finished_;  // raised by a worker when it is done
  mutable std::mutex mutex_;
  std::condition_variable done_;
  // The preparation of each kind under way or waiting to be taken, in the
  // order of the recipes, and those let go of whose workers may not have
  // ended yet. Last: their threads end before anything they use.
  std::array<Lane, std::variant_size_v<Recipe>> lanes_;
  std::vector<Lane> lettingGo_;
};

}  // namespace trevasse::platform
