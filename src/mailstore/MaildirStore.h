#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/UniqueFd.h"
#include "mailstore/Store.h"
#include "platform/SingleStation.h"

namespace trevasse::mailstore {

// The parts of a Maildir file name. Only what follows ":2," are flags; the
// unique name before it is never split further, except that its leading digits
// are the delivery time.
struct MaildirName {
  std::string_view unique;  // the identity
  std::string_view flags;   // empty when the name has no ":2," part
};
MaildirName splitMaildirName(std::string_view fileName);

// The file name that stores `seen` on a message named fileName: the unique
// name, ":2," and its flags with S added in ASCII order or removed; every other
// flag is kept as it stands.
std::string maildirNameWithSeen(std::string_view fileName, bool seen);

// A local Maildir read in place: the folder is the Maildir's own new/ and cur/.
// Listing reads the two directories and nothing else; no message file is
// opened or examined until its content is fetched.
//
// An Inbox that has run for months holds tens of thousands of read messages,
// so a listing pays only for what may have changed: a folder whose inode and
// modification time are as they were at its last reading, and whose
// modification time is more than the file system's time granularity in the
// past, is not read again.
//
// Reading a folder of a hundred thousand names takes a tenth of a second, too
// long for the window's thread. listingReady() has each folder that must be
// read again read on a worker thread and waits only briefly for it; when the
// reading takes longer, it answers false and the arrival notifier becomes
// readable once the reading is there. list() itself still waits for whatever
// it needs, so the store's contract is the same for every caller.
class MaildirStore final : public Store {
 public:
  enum class Listing {
    Everything,  // every message, read or not
    UnreadOnly,  // the messages without the Seen flag: all that the Inbox scan looks at
  };

  // Takes this Maildir for the running station alone: a second station on
  // it would print and mark read the same mail. Refused, with the holder's
  // process, while another one holds it.
  base::Outcome claimForOneStation() {
    return platform::SingleStation::claim(
        root_, oneStation_, {.fileName = ".trevasse-lock", .what = "Maildir", .step = "mailstore"});
  }

  // A folder whose directory file is this large (about 7,000 names) or
  // smaller is read on the caller's thread: it takes a few milliseconds.
  static constexpr std::uintmax_t kReadInlineUpTo = 512 * 1024;

  // Throws model::MessagingError when root has no new/ or cur/ folder.
  explicit MaildirStore(std::filesystem::path root, Listing listing = Listing::Everything,
                        std::uintmax_t readInlineUpTo = kReadInlineUpTo);

  ~MaildirStore() override;
  MaildirStore(const MaildirStore&) = delete;
  MaildirStore& operator=(const MaildirStore&) = delete;

  std::vector<StoreEntry> list() override;
  bool listingReady() override;
  std::optional<std::string> fetch(const std::string& identity) override;
  bool storeSeen(const std::string& identity, bool seen) override;
  // Readable once a file has been delivered into new/ (created there, or
  // moved there from tmp/), and once a reading that listingReady() did not
  // wait for is there; the station's own moves out of new/ do not count.
  [[nodiscard]] int arrivalNotifier() const override { return notifier_.get(); }
  void arrivalsSeen() override;

 private:
  // One listed file: its name is a piece of its folder's names buffer, so a
  // listing of many thousand messages allocates no memory per message for it.
  struct Row {
    long long time = 0;              // the delivery time, microseconds since the epoch
    std::uint32_t offset = 0;        // of the file name in the folder's names
    std::uint16_t uniqueLength = 0;  // of the unique name at its start
    std::uint16_t nameLength = 0;    // of the whole file name (at most 255 bytes)
    bool seen = false;
    bool inCur = false;
  };
  // What the last reading of new/ or cur/ found, and how the folder stood then.
  struct FolderState {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
  };
  struct FolderListing {
    bool read = false;
    FolderState state;
    std::string names;  // the listed files' names, each ended by a zero
    std::vector<Row> rows;
  };
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  // Where a listed message stands.
  struct Located {
    Row row;
    std::string renamed;  // the name after storeSeen renamed the file; empty until then
  };

  // A reading of one folder on a worker thread. Its fields other than the
  // thread are guarded by the mutex.
  struct Reading {
    std::mutex mutex;
    std::condition_variable finished;
    bool busy = false;      // a thread has been started and its result not yet taken
    bool done = false;      // the thread has left its result
    bool announce = false;  // the notifier is to tell of the result
    // A reading behind a listing that went on with what was kept: the result
    // is told of only when it differs from that.
    bool quiet = false;
    std::string keptNames;
    FolderListing result;
    std::exception_ptr error;
    std::jthread thread;
  };

  // `before` is the folder's state taken before the reading begins: a change
  // during the reading then moves it past what is kept, and the next listing
  // reads again.
  static FolderListing readFolder(const std::filesystem::path& path, const struct stat& before,
                                  bool inCur, Listing listing);
  static bool sameState(const FolderState& kept, const struct stat& now);
  static bool sameState(const FolderState& kept, const FolderState& now);
  // Makes the kept listing of new/ (0) or cur/ (1) fit for a listing: read
  // again unless it cannot have changed. Waits at most `patience` for a
  // reading; false when that was not enough. With `keptWillDo`, a folder
  // that did not change but changed too recently to be trusted is listed as
  // kept, and read again behind the listing.
  bool settle(int which, std::chrono::milliseconds patience, bool keptWillDo);
  void startReading(int which, const struct stat& before, bool quiet);
  // Waits up to `patience` for the folder's reading; once it is done, the
  // kept listing is the reading's (its failure is thrown here).
  bool takeReading(int which, std::chrono::milliseconds patience);
  FolderListing& kept(int which) { return which == 0 ? new_ : cur_; }
  [[nodiscard]] std::filesystem::path folderPath(int which) const;
  // Drops the last listing and its look-ups (the kept folder readings stay).
  void forgetListing();
  // Keeps the station's own marking as read in the kept listings, so that it
  // does not make the next listing read cur/ again. Called only for a
  // listing of unread messages and a first marking read; `folders` holds the
  // state just before the rename of each folder it moved.
  void keepRenamed(const Row& before, const struct stat (&folders)[2]);
  // The folders a marking read moves run from this one to cur/: from new/
  // (0) it leaves new/ and enters cur/, within cur/ (1) it touches cur/ alone.
  static int firstFolderMoved(const Row& row) { return row.inCur ? 1 : 0; }
  // One of the station's own moves out of the listing of unread messages:
  // the folder's state before and after it, and the message's unique name.
  struct Move {
    FolderState before;
    FolderState after;
    std::string unique;
  };
  // Applies the move when the folder stood as it did just before it.
  void applyMove(FolderListing& folder, const Move& move);
  [[nodiscard]] std::string_view uniqueOf(const Row& row) const;
  [[nodiscard]] std::string_view nameOf(const Located& where) const;
  // Where the message stood at the last listing; nothing when it was not there.
  Located* find(const std::string& identity);
  [[nodiscard]] std::filesystem::path pathOf(const Located& where) const;

  std::filesystem::path root_;
  platform::SingleStation oneStation_;
  Listing listing_;
  std::uintmax_t readInlineUpTo_;
  base::UniqueFd arrivals_;  // inotify on new/; empty where the system has none
  base::UniqueFd readDone_;  // an eventfd that a finished reading writes to
  base::UniqueFd notifier_;  // epoll over the two above
  FolderListing new_;
  FolderListing cur_;
  // The last listing's messages. The index by identity is built on the first
  // look-up after a listing, so a walk that only reads flags never pays for it.
  std::vector<Row> rows_;
  std::vector<Located> listed_;
  std::unordered_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
  // listingReady() has settled both folders for the list() that follows it.
  bool settled_ = false;
  // The station's moves made while a reading of the folder was under way.
  std::vector<Move> movesDuringReading_[2];
  // Last: the threads end before anything they use.
  Reading readings_[2];
};

}  // namespace trevasse::mailstore
