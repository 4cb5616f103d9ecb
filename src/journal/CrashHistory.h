#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/Outcome.h"
#include "base/UniqueFd.h"

namespace trevasse::journal {

// The crashes that messages caused in earlier runs, so that a message that
// crashes the station does not crash it again at every restart, with every
// message behind it left unprinted. The crash handler (base/CrashRecord.h)
// appends a line naming the message that the crashing thread worked on; a
// message named by two such lines is set aside for good. Only recorded
// crashes count: a station that was killed, ran out of memory or lost its
// power wrote no line and blames nobody.
//
// The file also notes each message whose setting aside has been told (an
// "aside" line), so that it is logged and alerted once, not at every start.
// What is noted about a message goes once the message is complete.
class CrashHistory {
 public:
  // The crashes after which a message is set aside.
  static constexpr int kCrashesToSetAside = 2;

  // "crashes", next to the journal.
  static std::filesystem::path fileNextTo(const std::filesystem::path& journalFile);

  explicit CrashHistory(std::filesystem::path file);
  ~CrashHistory();
  CrashHistory(const CrashHistory&) = delete;
  CrashHistory& operator=(const CrashHistory&) = delete;

  // Reads what earlier runs left and has the crash handler append to the
  // file from now on. A file that cannot be opened leaves crashes
  // unrecorded: the station works on, and the reason says why.
  [[nodiscard]] base::Outcome load();

  // The crashes recorded while the station worked on the message.
  [[nodiscard]] int crashes(const std::string& identity) const;
  [[nodiscard]] bool setAside(const std::string& identity) const {
    return crashes(identity) >= kCrashesToSetAside;
  }
  // Why the message is set aside: "the station crashed 2 times while working
  // on it (the last time on signal 11, Segmentation fault)".
  [[nodiscard]] std::string reason(const std::string& identity) const;
  // Whether the setting aside has been told, in this run or an earlier one;
  // markTold() notes that it has been.
  [[nodiscard]] bool told(const std::string& identity) const;
  void markTold(const std::string& identity);

  // Drops what is noted about a message that is complete.
  void forget(const std::string& identity);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    int crashes = 0;
    int lastSignal = 0;
    bool told = false;
  };
  [[nodiscard]] base::Outcome openForAppend();
  void append(const std::string& line);

  std::filesystem::path file_;
  base::UniqueFd fd_;
  std::map<std::string, Entry> entries_;
};

}  // namespace trevasse::journal
