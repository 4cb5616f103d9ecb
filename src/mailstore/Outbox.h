#pragma once

// The Outbox: a local Maildir where a new message waits until the transport
// has taken it, and the Sent Maildir it moves to once accepted.
//
// A copy's state is its file name, so every change of state is one rename and
// survives a crash as it stands:
//
//   tmp/U          being written by Update
//   cur/U:2,D      stored by Update (a draft); Send has not been called for it
//   new/U          Send was called: waiting for the transport, sent again by
//                  the retry until accepted
//   cur/U:2,S      accepted, not yet in Sent (only when Sent lies on another
//                  file system, where no single rename reaches it)
//   Sent/cur/U:2,S accepted
//
// A copy goes out at most once per acceptance: it leaves new/ by the rename
// that follows the transport's "accepted", and nothing sends a file that is
// not in new/. A crash after the server's "accepted" and before that rename
// is the one case in which a copy can arrive twice; no local bookkeeping can
// close that window, since the acceptance happens on another machine.
//
// What happens to a draft at log-on. The forwarding code stores the copy
// (Update), journals "copy stored" and then calls Send. A run that ends
// between Update and Send leaves a draft that nobody will send, since the
// journal says the copy exists; a run that ends between Update and the
// journal's record leaves a draft too, but then the next run builds the copy
// anew. No Send of the new run can be waiting when it logs on, so every draft
// found at log-on belongs to an earlier run that meant to send it: the log-on
// queues it and sends it (a copy is never lost). Each copy carries a
// fingerprint of its content, without Message-ID and date, and of the
// identity of the message it copies; when the new run stores a copy whose
// fingerprint is that of such an adopted draft, it is the same source's copy
// built again, and the item takes the adopted draft's place instead of making
// a second one (a copy is never sent twice). The source belongs in the
// fingerprint because an adopted draft whose journal said "done" is never
// built again: without it, the next mail that merely reads the same (a daily
// report with the same text) would be taken for that draft and never sent.
//
// On top of each stored message sit a few lines of the Outbox's own, the
// envelope, the source and the fingerprint ("X-Trevasse-Envelope-From:",
// "X-Trevasse-Envelope-To:", "X-Trevasse-Copy-Of:", "X-Trevasse-Copy:"), so
// a copy can be sent again after a restart exactly as it was meant to go (Bcc
// recipients included). They are taken off before the message reaches the
// transport.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Outcome.h"
#include "model/Model.h"
#include "platform/FailureLog.h"

namespace trevasse::mailstore {

namespace transport {
class Transport;
}

using Clock = std::function<model::TimePoint()>;

// When the Outbox tries its queue again after a transient failure. The wait
// is counted in scans: after the first failure one scan start is passed over,
// after the second two, then four, and so on, but never longer than `cap`
// since the last failure. A success resets it.
class RetryBackoff {
 public:
  explicit RetryBackoff(std::chrono::seconds cap = std::chrono::minutes(5)) : cap_(cap) {}

  // Called once at every scan start: whether the queue is to be tried now.
  bool due(model::TimePoint now);
  void failed(model::TimePoint now);
  void succeeded();

  [[nodiscard]] int failures() const { return failures_; }

 private:
  std::chrono::seconds cap_;
  int failures_ = 0;
  long long wait_ = 0;     // scan starts to pass over
  long long skipped_ = 0;  // passed over since the last failure
  model::TimePoint failedAt_{};
};

// One copy as the Outbox keeps it.
struct StoredCopy {
  std::string envelopeFrom;             // empty: the null sender
  std::vector<std::string> recipients;  // the envelope, each once
  std::string copyOf;                   // the identity of the message copied; empty: none
  std::string fingerprint;  // of the content, without Message-ID and date, and of copyOf
  std::string message;      // the bytes to send
};

// The file content of a stored copy, and back. readStoredCopy takes the
// Outbox's own lines off the top; a file without them is sent with the
// envelope its headers give.
std::string storedCopyFile(const StoredCopy& copy);
StoredCopy readStoredCopy(std::string_view file);

class Outbox {
 public:
  // Creates both Maildirs (mode 0700) when missing; throws
  // model::MessagingError when they cannot be made. `name` is the profile's,
  // for error texts. A copy stays in Sent for `sentDays` days after it was
  // written (0: for ever).
  Outbox(std::string name, std::filesystem::path outboxFolder, std::filesystem::path sentFolder,
         std::unique_ptr<transport::Transport> transport, Clock clock, int sentDays = 0);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A fresh identity for a new copy (its Maildir unique name).
  static std::string newIdentity();

  // Stores the copy as a draft under identity, replacing an earlier draft of
  // it. Gives the identity the copy now has: its own, or that of an adopted
  // draft of an earlier run with the same content. Throws
  // model::MessagingError when it cannot be written, or when Send was called
  // for the copy already.
  std::string store(const std::string& identity, const StoredCopy& copy);

  // Queues the stored copy (one rename, flushed to disk before anything
  // else) and hands it to the transport; once accepted it moves to Sent.
  // Throws model::MessagingError with the transport's reason when it is not
  // accepted (permanent for a refusal); the copy then waits in the queue. A
  // copy accepted already is not sent again.
  void send(const std::string& identity);

  // At log-on: finishes the move of accepted copies to Sent, queues the drafts
  // of earlier runs, sends the queue and removes the copies in Sent that are
  // older than the days to keep. Never throws; failures are logged.
  void logOn();

  // At the start of a scan: sends the queue when the back-off allows, and
  // once a day removes the old copies in Sent. Never throws.
  void scanStarting();

  // After the log-off every call fails.
  void close() { closed_ = true; }

  // The copies Send was called for that the transport has not taken yet,
  // and since when the oldest was stored. A copy refused for good in this
  // run is not counted: its message tells of that failure itself. The count
  // is the queue as the Outbox keeps it, not a new look at the folder: what
  // another program adds to it or takes from it counts from the next round
  // of the queue, the one that would send it.
  [[nodiscard]] model::WaitingCopies waiting() const;

  [[nodiscard]] const std::filesystem::path& folder() const { return outbox_; }
  [[nodiscard]] const std::filesystem::path& sentFolder() const { return sent_; }
  [[nodiscard]] const RetryBackoff& backoff() const { return backoff_; }

 private:
  void checkOpen() const;
  // Hands a queued copy to the transport and moves it on when accepted.
  base::Outcome attempt(const std::string& identity, bool retry);
  // Sends every queued copy not refused in this run, until a transient
  // failure stops the round.
  void sendQueue();
  // The identities of the queued copies in the folder, oldest first as far
  // as the names tell; what is kept of the queue becomes what was found.
  std::vector<std::string> readQueue();
  // Keeps a copy the Outbox has just queued itself.
  void noteQueued(const std::string& identity);
  void finishAcceptedMoves();
  void adoptDrafts();
  void moveToSent(const std::string& identity, const std::string& message);
  void copyIntoSent(const std::string& identity, std::string_view message);
  void noteFailure(const std::string& reason);
  // Removes the files in Sent's new/ and cur/ last written more than
  // sentDays_ days ago; no link, no folder, nothing in tmp/.
  void removeOldSentCopies();
  [[nodiscard]] std::string failurePlace() const { return "outbox " + name_; }

  std::string name_;
  std::filesystem::path outbox_;
  std::filesystem::path sent_;
  std::unique_ptr<transport::Transport> transport_;
  Clock clock_;
  RetryBackoff backoff_;
  int sentDays_;
  std::optional<model::TimePoint> sentCleanedAt_;
  bool closed_ = false;
  std::set<std::string> accepted_;  // accepted in this run
  std::set<std::string> refused_;   // refused for good in this run
  // A queued copy as the Outbox keeps it: when it was written, read the
  // first time it is counted as waiting (nothing when that cannot be told).
  struct QueuedCopy {
    bool timed = false;
    std::optional<model::TimePoint> written;
  };
  // The queued copies as last seen in the folder or queued here, by
  // identity. Accepted and refused copies are left out where they are
  // counted. The times are filled in by waiting(), which changes nothing else.
  mutable std::map<std::string, QueuedCopy> queued_;
  std::map<std::string, std::string>
      adopted_;  // fingerprint -> identity of a draft adopted at log-on
  // The transport's failures, logged once and then once an hour, and its
  // recovery once.
  platform::FailureLog failures_;
};

}  // namespace trevasse::mailstore
