#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/Outcome.h"
#include "base/UniqueFd.h"

namespace trevasse::journal {

// What has been done for each message that is not complete yet, kept across
// crashes, so that neither a retry nor a restart repeats a step that an outside
// party has already taken from us (a print job, a copy in the Outbox).
//
// The file is append-only: one line per record, on disk (fsync) before the
// call returns, so before the caller goes on to its next step. It is compacted
// at log-on (compact()): what belongs to completed messages is dropped, and so
// are the failures of earlier runs, which a restart tries once more.
//
// A message is known by its identity (model::MailItem::identity()); a step by a
// short name that its handler chooses (see Completion.h).
//
// The recording operations are done once the record is on disk, and else a
// transient failure that says why ("journal: FILE: why"). The record is kept
// in memory either way, so this run does not repeat the step.
class Journal {
 public:
  // $XDG_DATA_HOME/trevasse/journal.
  static std::filesystem::path defaultFile();

  explicit Journal(std::filesystem::path file = defaultFile());

  // Reads what earlier runs left and rewrites the file with only what is still
  // pending. A torn last line (a crash in the middle of a write) is ignored.
  // A file that holds nothing else (no line to drop) is left as it is.
  [[nodiscard]] base::Outcome compact();

  [[nodiscard]] bool done(const std::string& identity, const std::string& step) const;
  // Every step done for the message whose name starts with `prefix`, in the
  // order of their names. A message of many steps (a fax of thousands of
  // attachments) is asked this once per step, so only those are looked at.
  [[nodiscard]] std::set<std::string> steps(const std::string& identity,
                                            const std::string& prefix = {}) const;
  // Whether the step failed for good in this run.
  [[nodiscard]] bool failed(const std::string& identity, const std::string& step) const;

  // When a record must be on disk. Most must be there before the call
  // returns: the step it records was taken by an outside party, and the next
  // step may not begin before a crash could forget it. A record whose loss
  // repeats nothing (what it says follows from records already on disk, or it
  // only drops what is done) is written at once but goes to disk with the
  // next record that must: the program may end at any moment without losing
  // it, and only a failure of the machine itself can, after which it is
  // found again as it was first found.
  enum class Durability { OnDisk, WithNextOnDisk };

  [[nodiscard]] base::Outcome recordDone(const std::string& identity, const std::string& step,
                                         Durability durability = Durability::OnDisk);
  [[nodiscard]] base::Outcome recordFailed(const std::string& identity, const std::string& step,
                                           const std::string& reason);
  // Drops everything recorded for the message: it is complete. Lost in a
  // failure of the machine, the record only leaves finished steps behind,
  // which a message marked read never asks for, so it waits for the next
  // record that goes to disk (Durability::WithNextOnDisk).
  [[nodiscard]] base::Outcome forget(const std::string& identity);

  // What a message is, apart from where its store keeps it: the digest of
  // its bytes. A server may number its messages anew (a new UIDVALIDITY)
  // between a print and the message's read flag; the message is then known
  // again by what it is, so that what was done for it is not done twice.
  // Written with the next record that goes to disk, which is the one that
  // notes the message's first step.
  [[nodiscard]] base::Outcome recordContent(const std::string& identity, const std::string& digest);
  [[nodiscard]] bool knowsContent(const std::string& identity) const {
    return contents_.contains(identity);
  }
  // The message other than `identity` with steps recorded whose content is
  // `digest`; nothing when there is none.
  [[nodiscard]] std::optional<std::string> pendingWithContent(const std::string& digest,
                                                              const std::string& identity) const;
  // Everything recorded for `from` belongs to `to` from now on.
  [[nodiscard]] base::Outcome recordMoved(const std::string& from, const std::string& to);

  // Whether the journal takes records now, to be asked before a step whose
  // outside effect must be noted (a print job, a copy in the Outbox): a step
  // taken while the journal cannot note it could not be followed, nor kept
  // from being taken twice. Done while records go to disk. Once one did not
  // (a full disk, a journal that cannot be opened), a probe of a record's
  // size must go to disk first; until one does, the failure says why.
  [[nodiscard]] base::Outcome takesRecords();

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] base::Outcome compactFile();
  void move(const std::string& from, const std::string& to);
  // Writes a record and notes whether the journal takes records.
  [[nodiscard]] base::Outcome append(const std::string& line, Durability durability);
  [[nodiscard]] base::Outcome write(const std::string& line, Durability durability);
  [[nodiscard]] base::Outcome openForAppend();
  // Compaction's end when there is nothing to drop: the file stays, on disk.
  [[nodiscard]] base::Outcome keepAsItIs();
  [[nodiscard]] base::Outcome failure(const std::filesystem::path& which,
                                      const std::error_code& error) const;

  std::filesystem::path file_;
  base::UniqueFd fd_;
  std::map<std::string, std::set<std::string>> done_;
  std::map<std::string, std::string> contents_;  // identity → digest, while steps are recorded
  std::set<std::pair<std::string, std::string>> failed_;
  // Why the last record did not go to disk; empty while records do.
  std::string refusal_;
};

}  // namespace trevasse::journal
