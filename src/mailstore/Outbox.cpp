#include "mailstore/Outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/FileCalls.h"
#include "base/Maildir.h"
#include "base/WholeFile.h"
#include "mailstore/MaildirStore.h"
#include "mailstore/transport/MaildirTransport.h"
#include "mailstore/transport/OutgoingMail.h"
#include "mailstore/transport/Transport.h"
#include "platform/Log.h"

namespace trevasse::mailstore {
namespace {

constexpr std::string_view kEnvelopeFrom = "X-Trevasse-Envelope-From: ";
constexpr std::string_view kEnvelopeTo = "X-Trevasse-Envelope-To: ";
constexpr std::string_view kFingerprint = "X-Trevasse-Copy: ";
constexpr std::string_view kCopyOf = "X-Trevasse-Copy-Of: ";
constexpr std::string_view kOwnLine = "X-Trevasse-";

model::MessagingError ioError(const std::filesystem::path& path, std::error_code error) {
  return model::MessagingError("outbox: " + path.string() + ": " + error.message());
}
model::MessagingError ioError(const std::filesystem::path& path, int error) {
  return ioError(path, std::error_code(error, std::generic_category()));
}

// The Maildir at root, made with its three folders when missing. The folders
// above it are made as needed, the Maildir itself for the running user only.
void ensureMaildir(const std::filesystem::path& root) {
  if (!root.parent_path().empty()) {
    std::error_code error;
    std::filesystem::create_directories(root.parent_path(), error);
    if (error) throw ioError(root.parent_path(), error);
  }
  if (const base::FolderError failed = base::ensureMaildir(root))
    throw ioError(failed.path, failed.code);
}

void syncFolder(const std::filesystem::path& path) {
  if (const std::error_code error = base::syncFolder(path)) throw ioError(path, error);
}

// Writes the whole file and flushes it to disk; a file left half written is
// removed again.
void writeDurably(const std::filesystem::path& path, std::string_view bytes) {
  if (const std::error_code error = base::writeFileDurably(path, bytes)) throw ioError(path, error);
}

// The file's content; nothing when there is no such file.
std::optional<std::string> readIfThere(const std::filesystem::path& path) {
  std::string content;
  if (const std::error_code error = base::readWholeFile(path, content, O_NOFOLLOW)) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw ioError(path, error);
  }
  return content;
}

// The names in a folder, oldest delivery first as far as the names tell.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw ioError(folder, errno);
  errno = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] != '.') names.emplace_back(item->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw ioError(folder, error);
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a name in the queue folder (new/) is a queued copy. The Outbox
// queues a copy under its bare identity; a name with Maildir flags is some
// other program's file (hidden names are never listed), so it is neither sent
// nor counted as waiting.
bool isQueuedCopy(const std::string& name) { return splitMaildirName(name).unique == name; }

// When the file was written: a rename keeps that time, so for a queued copy
// it is when the copy began to wait. Nothing when it cannot be told.
std::optional<model::TimePoint> writtenAt(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
}

bool isThere(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

void ownLine(std::string& into, std::string_view key, const std::string& value) {
  // The values come from checked addresses, a message's identity and a
  // hexadecimal digest, so a line break here would be a fault of ours; it must
  // still not reach the file.
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw model::MessagingError("outbox: " + std::string(key) + ": a value holds a line break",
                                true);
  }
  into += key;
  into += value;
  into += '\n';
}

}  // namespace

bool RetryBackoff::due(model::TimePoint now) {
  if (failures_ == 0) return true;
  if (skipped_ >= wait_ || now - failedAt_ >= cap_) return true;
  ++skipped_;
  return false;
}

void RetryBackoff::failed(model::TimePoint now) {
  ++failures_;
  wait_ = 1LL << std::min(failures_ - 1, 30);
  skipped_ = 0;
  failedAt_ = now;
}

void RetryBackoff::succeeded() {
  failures_ = 0;
  wait_ = 0;
  skipped_ = 0;
}

std::string storedCopyFile(const StoredCopy& copy) {
  std::string file;
  ownLine(file, kEnvelopeFrom, copy.envelopeFrom);
  for (const std::string& recipient : copy.recipients) ownLine(file, kEnvelopeTo, recipient);
  if (!copy.copyOf.empty()) ownLine(file, kCopyOf, copy.copyOf);
  if (!copy.fingerprint.empty()) ownLine(file, kFingerprint, copy.fingerprint);
  file += copy.message;
  return file;
}

StoredCopy readStoredCopy(std::string_view file) {
  StoredCopy copy;
  bool envelope = false;
  while (file.starts_with(kOwnLine)) {
    const std::size_t end = file.find('\n');
    const std::string_view line = file.substr(0, end);
    const auto value = [&](std::string_view key) { return std::string(line.substr(key.size())); };
    if (line.starts_with(kEnvelopeFrom)) {
      copy.envelopeFrom = value(kEnvelopeFrom);
      envelope = true;
    } else if (line.starts_with(kEnvelopeTo)) {
      copy.recipients.push_back(value(kEnvelopeTo));
      envelope = true;
    } else if (line.starts_with(kFingerprint)) {
      copy.fingerprint = value(kFingerprint);
    } else if (line.starts_with(kCopyOf)) {
      copy.copyOf = value(kCopyOf);
    }
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
  }
  copy.message = std::string(file);
  if (!envelope) {
    transport::Envelope fromHeaders = transport::envelopeOf(copy.message);
    copy.envelopeFrom = std::move(fromHeaders.from);
    copy.recipients = std::move(fromHeaders.recipients);
  }
  return copy;
}

Outbox::Outbox(std::string name, std::filesystem::path outboxFolder,
               std::filesystem::path sentFolder, std::unique_ptr<transport::Transport> transport,
               Clock clock, int sentDays)
    : name_(std::move(name)),
      outbox_(std::move(outboxFolder)),
      sent_(std::move(sentFolder)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      sentDays_(sentDays),
      failures_(clock_) {
  ensureMaildir(outbox_);
  ensureMaildir(sent_);
}

Outbox::~Outbox() = default;

std::string Outbox::newIdentity() { return transport::makeMaildirUniqueName(); }

namespace {

std::filesystem::path draftPath(const std::filesystem::path& outbox, const std::string& identity) {
  return outbox / "cur" / (identity + ":2,D");
}
std::filesystem::path queuedPath(const std::filesystem::path& outbox, const std::string& identity) {
  return outbox / "new" / identity;
}
std::filesystem::path acceptedPath(const std::filesystem::path& folder,
                                   const std::string& identity) {
  return folder / "cur" / (identity + ":2,S");
}

}  // namespace

void Outbox::checkOpen() const {
  if (closed_) throw model::MessagingError("outbox: " + name_ + ": the session is logged off");
}

std::string Outbox::store(const std::string& identity, const StoredCopy& copy) {
  checkOpen();
  if (accepted_.contains(identity) || isThere(queuedPath(outbox_, identity))) {
    throw model::MessagingError(
        "outbox: " + identity + ": the copy has been handed to the transport already", true);
  }
  if (const auto same = adopted_.find(copy.fingerprint);
      !copy.fingerprint.empty() && same != adopted_.end()) {
    std::string earlier = same->second;
    adopted_.erase(same);
    platform::logLine("outbox: " + identity + ": the same copy as " + earlier +
                      ", stored before the program ended: that one is kept");
    return earlier;
  }
  const std::filesystem::path staging = outbox_ / "tmp" / identity;
  writeDurably(staging, storedCopyFile(copy));
  if (::rename(staging.c_str(), draftPath(outbox_, identity).c_str()) != 0) {
    const int error = errno;
    ::unlink(staging.c_str());
    throw ioError(draftPath(outbox_, identity), error);
  }
  syncFolder(outbox_ / "cur");
  return identity;
}

void Outbox::send(const std::string& identity) {
  checkOpen();
  if (accepted_.contains(identity)) return;
  // The queue entry is made and on disk before the transport is asked, so a
  // copy whose sending fails, or whose run ends meanwhile, is still sent by
  // the retry.
  if (::rename(draftPath(outbox_, identity).c_str(), queuedPath(outbox_, identity).c_str()) != 0) {
    const int error = errno;
    if (error != ENOENT) throw ioError(draftPath(outbox_, identity), error);
    if (!isThere(queuedPath(outbox_, identity))) {
      throw model::MessagingError("send: " + identity + ": the copy is not in the Outbox", true);
    }
  }
  syncFolder(outbox_ / "new");
  syncFolder(outbox_ / "cur");
  noteQueued(identity);
  const base::Outcome result = attempt(identity, false);
  if (result.ok()) return;
  if (!result.permanent()) {
    backoff_.failed(clock_());
    noteFailure(result.reason());
  }
  throw model::MessagingError(result);
}

base::Outcome Outbox::attempt(const std::string& identity, bool retry) {
  const std::optional<std::string> file = readIfThere(queuedPath(outbox_, identity));
  if (!file)
    return base::Outcome::permanent("send: " + identity + ": the copy is no longer in the Outbox");
  const StoredCopy copy = readStoredCopy(*file);
  base::Outcome result = base::Outcome::done();
  try {
    result = transport_->send(copy.envelopeFrom, copy.recipients, copy.message);
  } catch (const model::MessagingError& error) {
    result = error.outcome();
  }
  if (result.ok()) {
    accepted_.insert(identity);
    queued_.erase(identity);
    backoff_.succeeded();
    moveToSent(identity, *file);
    platform::logLine("send: " + identity + ": " + (retry ? "queued copy to " : "copy to ") +
                      joined(copy.recipients) +
                      (retry ? ": accepted on a later attempt" : ": accepted"));
    failures_.recovered(failurePlace(), "send: " + name_ + ": the transport takes copies again");
    return result;
  }
  if (result.permanent()) {
    refused_.insert(identity);
    if (retry)
      platform::logLine(result.reason() +
                        " (the copy stays in the Outbox, not tried again in this run)");
  }
  return result;
}

void Outbox::moveToSent(const std::string& identity, const std::string& message) {
  const std::filesystem::path from = queuedPath(outbox_, identity);
  if (::rename(from.c_str(), acceptedPath(sent_, identity).c_str()) == 0) {
    syncFolder(sent_ / "cur");
    syncFolder(outbox_ / "new");
    return;
  }
  const int error = errno;
  // No single rename reaches Sent: the copy is first marked accepted inside
  // the Outbox, so that nothing sends it again, and then copied across.
  if (::rename(from.c_str(), acceptedPath(outbox_, identity).c_str()) != 0) {
    platform::logLine("outbox: " + identity +
                      ": accepted, but it cannot leave the queue: " + std::strerror(errno));
    return;
  }
  syncFolder(outbox_ / "new");
  syncFolder(outbox_ / "cur");
  if (error != EXDEV) {
    platform::logLine("outbox: " + identity + ": accepted, but not moved to " + sent_.string() +
                      ": " + std::strerror(error));
    return;
  }
  try {
    copyIntoSent(identity, message);
    ::unlink(acceptedPath(outbox_, identity).c_str());
  } catch (const model::MessagingError& failure) {
    // The copy went out; the next log-on finishes the move.
    platform::logLine(std::string("outbox: ") + identity +
                      ": accepted, not yet in Sent: " + failure.what());
  }
}

void Outbox::copyIntoSent(const std::string& identity, std::string_view message) {
  const std::filesystem::path staging = sent_ / "tmp" / identity;
  writeDurably(staging, message);
  if (::rename(staging.c_str(), acceptedPath(sent_, identity).c_str()) != 0) {
    const int error = errno;
    ::unlink(staging.c_str());
    throw ioError(acceptedPath(sent_, identity), error);
  }
  syncFolder(sent_ / "cur");
}

void Outbox::finishAcceptedMoves() {
  for (const std::string& name : namesIn(outbox_ / "cur")) {
    const MaildirName parts = splitMaildirName(name);
    if (parts.flags.find('S') == std::string_view::npos ||
        parts.flags.find('D') != std::string_view::npos)
      continue;
    const std::string identity(parts.unique);
    const std::optional<std::string> file = readIfThere(outbox_ / "cur" / name);
    if (!file) continue;
    copyIntoSent(identity, *file);
    ::unlink((outbox_ / "cur" / name).c_str());
  }
}

void Outbox::adoptDrafts() {
  for (const std::string& name : namesIn(outbox_ / "cur")) {
    const MaildirName parts = splitMaildirName(name);
    if (parts.flags != "D") continue;
    const std::string identity(parts.unique);
    const std::optional<std::string> file = readIfThere(outbox_ / "cur" / name);
    if (!file) continue;
    if (::rename((outbox_ / "cur" / name).c_str(), queuedPath(outbox_, identity).c_str()) != 0) {
      throw ioError(outbox_ / "cur" / name, errno);
    }
    syncFolder(outbox_ / "new");
    noteQueued(identity);
    const std::string fingerprint = readStoredCopy(*file).fingerprint;
    if (!fingerprint.empty()) adopted_.emplace(fingerprint, identity);
    platform::logLine("outbox: " + identity +
                      ": stored before the program ended and not sent yet: queued");
  }
}

void Outbox::noteQueued(const std::string& identity) { queued_.try_emplace(identity); }

std::vector<std::string> Outbox::readQueue() {
  std::vector<std::string> identities;
  for (const std::string& name : namesIn(outbox_ / "new")) {
    if (isQueuedCopy(name)) identities.push_back(name);
  }
  // The folder is the truth: what another program, or a run that ended,
  // left there or took away is known from here on. A copy seen before keeps
  // the time read for it then.
  std::map<std::string, QueuedCopy> queued;
  for (const std::string& identity : identities) {
    const auto known = queued_.find(identity);
    queued.emplace(identity, known != queued_.end() ? known->second : QueuedCopy{});
  }
  queued_ = std::move(queued);
  return identities;
}

void Outbox::sendQueue() {
  for (const std::string& identity : readQueue()) {
    if (refused_.contains(identity) || accepted_.contains(identity)) continue;
    const base::Outcome result = attempt(identity, true);
    if (result.failed() && !result.permanent()) {
      backoff_.failed(clock_());
      noteFailure(result.reason());
      return;
    }
  }
}

void Outbox::noteFailure(const std::string& reason) {
  failures_.failed(failurePlace(), reason + " (the Outbox tries again later)");
}

model::WaitingCopies Outbox::waiting() const {
  model::WaitingCopies waiting;
  if (closed_) return waiting;
  for (auto& [identity, copy] : queued_) {
    if (refused_.contains(identity) || accepted_.contains(identity)) continue;
    ++waiting.count;
    // Read once per copy, and only for one that is still waiting when asked.
    if (!copy.timed) {
      copy.written = writtenAt(queuedPath(outbox_, identity));
      copy.timed = true;
    }
    if (copy.written && (!waiting.since || *copy.written < *waiting.since)) {
      waiting.since = copy.written;
    }
  }
  return waiting;
}

void Outbox::logOn() {
  // Each step runs even when the one before failed: a copy that cannot be
  // moved to Sent must not keep the queue from going out.
  for (void (Outbox::*step)() : {&Outbox::finishAcceptedMoves, &Outbox::adoptDrafts,
                                 &Outbox::sendQueue, &Outbox::removeOldSentCopies}) {
    try {
      (this->*step)();
    } catch (const model::MessagingError& error) {
      noteFailure(error.what());
    }
  }
}

void Outbox::scanStarting() {
  if (closed_) return;
  // A station runs for months: Sent is cleaned once a day, not only at the
  // log-on.
  if (sentDays_ > 0 && (!sentCleanedAt_ || clock_() - *sentCleanedAt_ >= std::chrono::days(1))) {
    try {
      removeOldSentCopies();
    } catch (const model::MessagingError& error) {
      noteFailure(error.what());
    }
  }
  if (!backoff_.due(clock_())) return;
  try {
    sendQueue();
  } catch (const model::MessagingError& error) {
    noteFailure(error.what());
  }
}

void Outbox::removeOldSentCopies() {
  if (sentDays_ <= 0) return;
  const model::TimePoint now = clock_();
  sentCleanedAt_ = now;
  const model::TimePoint written = now - std::chrono::days(sentDays_);
  int removed = 0;
  std::string failure;
  for (const char* sub : {"cur", "new"}) {
    const std::filesystem::path folder = sent_ / sub;
    const int removedBefore = removed;
    for (const std::string& name : namesIn(folder)) {
      const std::filesystem::path path = folder / name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
          std::chrono::system_clock::from_time_t(info.st_mtime) >= written) {
        continue;
      }
      if (::unlink(path.c_str()) == 0) {
        ++removed;
      } else if (failure.empty()) {
        failure = path.string() + ": " + std::strerror(errno);
      }
    }
    // Only a folder that lost a copy has anything to bring to disk.
    if (removed > removedBefore) syncFolder(folder);
  }
  if (removed > 0) {
    platform::logLine("outbox: " + name_ + ": " + std::to_string(removed) +
                      (removed == 1 ? " copy" : " copies") + " older than " +
                      std::to_string(sentDays_) + (sentDays_ == 1 ? " day" : " days") +
                      " removed from " + sent_.string());
  }
  if (!failure.empty()) throw model::MessagingError("outbox: " + failure);
}

}  // namespace trevasse::mailstore
