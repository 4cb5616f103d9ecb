#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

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
// The recording operations return an empty text once the record is on disk,
// or else why it is not ("journal: FILE: why"). The record is kept in memory
// either way, so this run does not repeat the step.
class Journal {
 public:
  // $XDG_DATA_HOME/trevasse/journal.
  static std::filesystem::path defaultFile();

  explicit Journal(std::filesystem::path file = defaultFile());
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads what earlier runs left and rewrites the file with only what is still
  // pending. A torn last line (a crash in the middle of a write) is ignored.
  [[nodiscard]] std::string compact();

  [[nodiscard]] bool done(const std::string& identity, const std::string& step) const;
  // Every step done for the message, in the order of their names.
  [[nodiscard]] std::set<std::string> steps(const std::string& identity) const;
  // Whether the step failed for good in this run.
  [[nodiscard]] bool failed(const std::string& identity, const std::string& step) const;

  [[nodiscard]] std::string recordDone(const std::string& identity, const std::string& step);
  [[nodiscard]] std::string recordFailed(const std::string& identity, const std::string& step,
                                         const std::string& reason);
  // Drops everything recorded for the message: it is complete.
  [[nodiscard]] std::string forget(const std::string& identity);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] std::string append(const std::string& line);
  [[nodiscard]] std::string openForAppend();
  [[nodiscard]] std::string failure(int error) const;
  void closeFile();

  std::filesystem::path file_;
  int fd_ = -1;
  std::map<std::string, std::set<std::string>> done_;
  std::set<std::pair<std::string, std::string>> failed_;
};

}  // namespace trevasse::journal
