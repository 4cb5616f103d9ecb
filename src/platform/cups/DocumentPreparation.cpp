#include "platform/cups/DocumentPreparation.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/CrashRecord.h"
#include "base/FileCalls.h"

namespace trevasse::platform {

namespace {

// What tells the file a preparation was started from from any other, and
// from itself once changed, while the preparation holds it open.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  explicit FileIdentity(const struct stat& file)
      : device(file.st_dev),
        inode(file.st_ino),
        size(file.st_size),
        modified(file.st_mtim),
        changed(file.st_ctim) {}

  [[nodiscard]] bool isThatOf(const struct stat& file) const {
    return file.st_dev == device && file.st_ino == inode && file.st_size == size &&
           file.st_mtim.tv_sec == modified.tv_sec && file.st_mtim.tv_nsec == modified.tv_nsec &&
           file.st_ctim.tv_sec == changed.tv_sec && file.st_ctim.tv_nsec == changed.tv_nsec;
  }
};

}  // namespace

// One preparation. The worker alone touches the descriptor and the work while
// it runs, and fills in `bytes` before `bytesRead` is set; it lets go of the
// bytes and the descriptor only once `letGo` is set. `bytesRead`, `done`,
// `finishedAt`, `prepared`, `letGo` and `ended` are guarded by the
// preparation's mutex.
struct DocumentPreparation::Running {
  Running(Recipe theRecipe, const struct stat& file, Work theWork)
      : recipe(std::move(theRecipe)), identity(file), work(std::move(theWork)) {}

  Recipe recipe;
  FileIdentity identity;  // and with it the document's size
  Work work;
  // The message the document came with, so that a crash in the work is laid
  // at its door (base/CrashRecord.h); nothing outside any message's scope.
  std::shared_ptr<const base::CrashSubject> crashSubject = base::currentCrashSubject();
  // The file it was started from, held until the preparation goes.
  base::UniqueFd document;
  std::string bytes;
  bool bytesRead = false;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> page{0};
  std::atomic<std::size_t> pages{0};
  bool done = false;
  std::chrono::steady_clock::time_point finishedAt{};
  PreparedDocument prepared{};
  bool letGo = false;  // nobody will ask for it again
  bool ended = false;  // the worker has nothing left to do but return
  // Last: it is joined before the rest goes.
  std::jthread thread;
};

namespace {

DocumentPreparation::Answer finishedWith(base::Outcome outcome) {
  return {.finished = PreparedDocument{.outcome = std::move(outcome)}, .progress = {}};
}

DocumentPreparation::Answer unreadable(int error) {
  return finishedWith(
      base::Outcome::transient("cannot be read: " + std::generic_category().message(error)));
}

struct WaitingWords {
  const char* operator()(const TiffToPdfRecipe&) const {
    return "waiting for another TIFF to be converted";
  }
  const char* operator()(const PdfCheckRecipe&) const {
    return "waiting for another PDF to be checked";
  }
  const char* operator()(const TextLayoutRecipe&) const {
    return "waiting for another text to be laid out";
  }
};

// Whether the file behind `fd` holds exactly `bytes`. Read a chunk at a
// time: a document that differs is told apart at its first chunk that does,
// and none is held twice.
bool holds(int fd, std::string_view bytes) {
  std::array<char, 64 * 1024> chunk{};
  std::size_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (base::readSomeAt(fd, offset, chunk.data(), chunk.size(), got)) return false;
    if (got == 0) return offset == bytes.size();
    if (got > bytes.size() - offset || std::memcmp(chunk.data(), bytes.data() + offset, got) != 0)
      return false;
    offset += got;
  }
}

}  // namespace

DocumentPreparation::DocumentPreparation(StopRequested stopRequested,
                                         std::chrono::milliseconds patience)
    : stopRequested_(std::move(stopRequested)), patience_(patience) {}

DocumentPreparation::~DocumentPreparation() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Lane& lane : lanes_) {
      if (lane) letGo(lane);
    }
  }
  lettingGo_.clear();
}

void DocumentPreparation::seen() const { finished_.drain(); }

bool DocumentPreparation::busy() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [](const Lane& lane) { return lane != nullptr; });
}

DocumentPreparation::Answer DocumentPreparation::prepare(int fd, Recipe recipe, Work work) {
  const auto now = std::chrono::steady_clock::now();
  const Deadline patience = now + patience_;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return unreadable(errno);
  Lane& lane = lanes_[recipe.index()];

  std::vector<Lane> ended;  // joined on the way out, once the mutex is free
  std::unique_lock<std::mutex> lock(mutex_);
  ended = takeEndedWorkers();
  dropUnclaimed(now);
  switch (match(lane, recipe, fd, file, lock, patience)) {
    case Match::Same:
      // Asked again while it runs: the end of the work tells the caller.
      return lane->done ? takeResult(lane, lock) : progressOf(*lane);
    case Match::NotYetKnown:
      // Its worker is still reading what it prepares; nothing goes out
      // either way.
      return {.finished = {}, .progress = "preparing"};
    case Match::Other:
      break;
  }
  if (lane && !lane->done) return {.finished = {}, .progress = std::visit(WaitingWords{}, recipe)};
  // A result that nobody came back for (its message was handled or deleted
  // meanwhile) gives way.
  if (lane) letGo(lane);
  return start(lane, std::move(recipe), file, fd, std::move(work), lock, patience);
}

DocumentPreparation::Match DocumentPreparation::match(const Lane& lane, const Recipe& recipe,
                                                      int fd, const struct stat& file,
                                                      std::unique_lock<std::mutex>& lock,
                                                      Deadline patience) {
  if (!lane || lane->identity.size != file.st_size || lane->recipe != recipe) return Match::Other;
  if (lane->identity.isThatOf(file)) return Match::Same;
  if (!done_.wait_until(lock, patience, [&lane] { return lane->bytesRead; }))
    return Match::NotYetKnown;
  // The bytes no longer change once read, and only this thread replaces the
  // lane, so they are compared without holding up the workers. However long
  // that takes: a document that could not be compared in time would never
  // be known again.
  const std::string_view bytes = lane->bytes;
  lock.unlock();
  const bool same = holds(fd, bytes);
  lock.lock();
  return same ? Match::Same : Match::Other;
}

void DocumentPreparation::dropUnclaimed(std::chrono::steady_clock::time_point now) {
  for (Lane& lane : lanes_) {
    if (lane && lane->done && now - lane->finishedAt > kUnclaimedResultKept) letGo(lane);
  }
}

void DocumentPreparation::letGo(Lane& lane) {
  lane->stop = true;
  lane->letGo = true;
  lettingGo_.push_back(std::move(lane));
  lane.reset();
  done_.notify_all();
}

std::vector<DocumentPreparation::Lane> DocumentPreparation::takeEndedWorkers() {
  std::vector<Lane> ended;
  const auto stillEnding = std::partition(lettingGo_.begin(), lettingGo_.end(),
                                          [](const Lane& gone) { return !gone->ended; });
  std::move(stillEnding, lettingGo_.end(), std::back_inserter(ended));
  lettingGo_.erase(stillEnding, lettingGo_.end());
  return ended;
}

DocumentPreparation::Answer DocumentPreparation::start(Lane& lane, Recipe recipe,
                                                       const struct stat& file, int fd, Work work,
                                                       std::unique_lock<std::mutex>& lock,
                                                       Deadline patience) {
  auto running = std::make_unique<Running>(std::move(recipe), file, std::move(work));
  // The worker reads through a descriptor of its own: the caller's may go
  // away with the saved attachment long before the work ends.
  running->document.reset(::dup(fd));
  if (!running->document) return unreadable(errno);
  Running& started = *running;
  try {
    started.thread = std::jthread([this, &started] { run(started); });
  } catch (const std::system_error& error) {
    // No thread to be had now (the system is out of them): the next
    // attempt tries again.
    return finishedWith(
        base::Outcome::transient(std::string("cannot be prepared now: ") + error.code().message()));
  }
  lane = std::move(running);
  return awaitOwn(lane, lock, patience);
}

DocumentPreparation::Answer DocumentPreparation::progressOf(const Running& running) {
  const std::size_t page = running.page;
  const std::size_t pages = running.pages;
  std::string progress = "preparing";
  if (page > 0) progress += " page " + std::to_string(page);
  if (page > 0 && pages > 0) progress += " of " + std::to_string(pages);
  return {.finished = {}, .progress = progress};
}

DocumentPreparation::Answer DocumentPreparation::awaitOwn(Lane& lane,
                                                          std::unique_lock<std::mutex>& lock,
                                                          Deadline patience) {
  if (!done_.wait_until(lock, patience, [&lane] { return lane->done; })) return progressOf(*lane);
  return takeResult(lane, lock);
}

DocumentPreparation::Answer DocumentPreparation::takeResult(Lane& lane,
                                                            std::unique_lock<std::mutex>& lock) {
  PreparedDocument prepared = std::move(lane->prepared);
  // What it holds (the bytes, up to the largest printable file) is freed by
  // its worker: that takes a frame's time for a large document.
  letGo(lane);
  lock.unlock();
  seen();
  // What another kind finished meanwhile must not go unnoticed with this.
  lock.lock();
  const bool anotherFinished = std::any_of(lanes_.begin(), lanes_.end(),
                                           [](const Lane& other) { return other && other->done; });
  lock.unlock();
  if (anotherFinished) finished_.raise();
  return {.finished = std::move(prepared), .progress = {}};
}

void DocumentPreparation::run(Running& running) {
  std::optional<base::CrashScope> crashScope;
  if (running.crashSubject) crashScope.emplace(running.crashSubject);
  PreparedDocument prepared;
  // A worker that threw would end the program; whatever goes wrong in the
  // work (memory, a library's own exception) is a failure of this document
  // for now instead.
  try {
    std::string bytes;
    const std::error_code unread = base::readUpTo(
        running.document.get(), 0, static_cast<std::uint64_t>(running.identity.size), bytes);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      running.bytes = std::move(bytes);
      running.bytesRead = true;
    }
    done_.notify_all();
    if (unread) {
      prepared.outcome = base::Outcome::transient("cannot be read: " + unread.message());
    } else {
      const ConversionControl control{.stopped =
                                          [this, &running] {
                                            return running.stop.load(std::memory_order_relaxed) ||
                                                   (stopRequested_ && stopRequested_());
                                          },
                                      .pageBegins =
                                          [&running](std::size_t page, std::size_t pages) {
                                            running.pages = pages;
                                            running.page = page;
                                          }};
      prepared = running.work(running.document.get(), running.bytes, control);
    }
  } catch (const std::exception& error) {
    prepared = {.outcome =
                    base::Outcome::transient(std::string("cannot be prepared: ") + error.what())};
  }
  // What the work held is let go at once; the file and its bytes stay, to
  // know the document again, until nobody will ask for it.
  running.work = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  running.bytesRead = true;
  running.prepared = std::move(prepared);
  running.done = true;
  running.finishedAt = std::chrono::steady_clock::now();
  // Raised before the window's thread can see it done: the caller that takes
  // the result empties the notifier, and no wake-up is left behind for a
  // result already taken.
  finished_.raise();
  lock.unlock();
  done_.notify_all();

  lock.lock();
  done_.wait(lock, [&running] { return running.letGo; });
  lock.unlock();
  std::string().swap(running.bytes);
  running.document.reset();
  // The work's memory came from this thread's own malloc arena, which would
  // keep it for the next document; a station that runs for months gives it
  // back at once.
  ::malloc_trim(0);
  lock.lock();
  running.ended = true;
}

}  // namespace trevasse::platform
