#include "platform/cups/TiffPreparation.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/FileCalls.h"

namespace trevasse::platform {

// One conversion. The worker alone touches the descriptors while it runs;
// `done` and `conversion` are guarded by the preparation's mutex.
struct TiffPreparation::Work {
  Key key;
  base::UniqueFd tiff;
  base::UniqueFd pdf;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> page{0};
  std::atomic<std::size_t> pages{0};
  bool done = false;
  TiffConversion conversion{};
  // Last: it is joined before the rest goes.
  std::jthread thread;
};

namespace {

TiffPreparation::Answer finishedWith(base::Outcome outcome) {
  return {.finished = TiffPreparation::Finished{.conversion = {std::move(outcome)}, .pdf = {}},
          .progress = {}};
}

TiffPreparation::Answer unreadable(int error) {
  return finishedWith(
      base::Outcome::transient("cannot be read: " + std::generic_category().message(error)));
}

}  // namespace

TiffPreparation::TiffPreparation(StopRequested stopRequested, std::chrono::milliseconds patience)
    : stopRequested_(std::move(stopRequested)),
      patience_(patience),
      finished_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!finished_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TiffPreparation::~TiffPreparation() {
  if (work_) work_->stop = true;
  work_.reset();
}

bool TiffPreparation::same(const Key& a, const Key& b) {
  return a.sheet == b.sheet && a.limits == b.limits && a.bytes == b.bytes;
}

void TiffPreparation::seen() const {
  std::uint64_t count = 0;
  (void)!::read(finished_.get(), &count, sizeof count);
}

bool TiffPreparation::busy() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return work_ != nullptr;
}

TiffPreparation::Answer TiffPreparation::prepare(int tiffFd, const ScratchFile& scratchFile,
                                                 const Sheet& sheet, const TiffLimits& limits) {
  const Deadline patience = std::chrono::steady_clock::now() + patience_;
  // The whole TIFF is read to know it again (the attachment is saved anew
  // for every attempt): it is at most the size the printer takes at all,
  // and reading it is a small part of converting it.
  struct stat info {};
  if (::fstat(tiffFd, &info) != 0) return unreadable(errno);
  std::string bytes;
  if (const std::error_code error =
          base::readUpTo(tiffFd, 0, static_cast<std::size_t>(info.st_size), bytes)) {
    return finishedWith(base::Outcome::transient("cannot be read: " + error.message()));
  }
  Key key{.bytes = std::move(bytes), .sheet = sheet, .limits = limits};

  std::unique_lock<std::mutex> lock(mutex_);
  if (work_ && same(work_->key, key)) return awaitOwn(lock, patience);
  if (work_ && !work_->done)
    return {.finished = {}, .progress = "waiting for another TIFF to be converted"};
  // A PDF that nobody came back for (its message was handled or deleted
  // meanwhile) gives way.
  work_.reset();
  return start(std::move(key), tiffFd, scratchFile, lock, patience);
}

TiffPreparation::Answer TiffPreparation::start(Key key, int tiffFd, const ScratchFile& scratchFile,
                                               std::unique_lock<std::mutex>& lock,
                                               Deadline patience) {
  auto work = std::make_unique<Work>();
  work->key = std::move(key);
  // The worker reads through a descriptor of its own: the caller's goes
  // away with the saved attachment, long before the conversion ends.
  work->tiff.reset(::dup(tiffFd));
  if (!work->tiff) return unreadable(errno);
  std::string why;
  work->pdf = scratchFile(why);
  if (!work->pdf) return finishedWith(base::Outcome::transient(why));
  Work& running = *work;
  try {
    running.thread = std::jthread([this, &running] { run(running); });
  } catch (const std::system_error& error) {
    // No thread to be had now (the system is out of them): the next
    // attempt tries again.
    return finishedWith(base::Outcome::transient(std::string("cannot be converted now: ") +
                                                 error.code().message()));
  }
  work_ = std::move(work);
  return awaitOwn(lock, patience);
}

TiffPreparation::Answer TiffPreparation::awaitOwn(std::unique_lock<std::mutex>& lock,
                                                  Deadline patience) {
  done_.wait_until(lock, patience, [this] { return work_->done; });
  if (!work_->done) {
    const std::size_t pages = work_->pages;
    if (pages == 0) return {.finished = {}, .progress = "preparing"};
    return {.finished = {},
            .progress =
                "preparing page " + std::to_string(work_->page) + " of " + std::to_string(pages)};
  }
  Finished finished{.conversion = std::move(work_->conversion), .pdf = std::move(work_->pdf)};
  // The worker has nothing left to do but end; it is joined outside the lock.
  std::unique_ptr<Work> ended = std::move(work_);
  lock.unlock();
  ended.reset();
  seen();
  return {.finished = std::move(finished), .progress = {}};
}

void TiffPreparation::run(Work& work) {
  const ConversionControl control{.stopped =
                                      [this, &work] {
                                        return work.stop.load(std::memory_order_relaxed) ||
                                               (stopRequested_ && stopRequested_());
                                      },
                                  .pageBegins =
                                      [&work](std::size_t page, std::size_t pages) {
                                        work.pages = pages;
                                        work.page = page;
                                      }};
  TiffConversion conversion =
      TiffToPdf::convert(work.tiff.get(), work.pdf.get(), work.key.sheet, work.key.limits, control);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    work.conversion = std::move(conversion);
    work.done = true;
  }
  done_.notify_all();
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and it is readable then.
  (void)!::write(finished_.get(), &one, sizeof one);
}

}  // namespace trevasse::platform
