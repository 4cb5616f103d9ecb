#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/UniqueFd.h"
#include "mailstore/Store.h"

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
class MaildirStore final : public Store {
 public:
  enum class Listing {
    Everything,  // every message, read or not
    UnreadOnly,  // the messages without the Seen flag: all that the Inbox scan looks at
  };

  // Throws model::MessagingError when root has no new/ or cur/ folder.
  explicit MaildirStore(std::filesystem::path root, Listing listing = Listing::Everything);

  std::vector<StoreEntry> list() override;
  std::optional<std::string> fetch(const std::string& identity) override;
  bool storeSeen(const std::string& identity, bool seen) override;
  // Readable once a file has been delivered into new/ (created there, or
  // moved there from tmp/); the station's own moves out of new/ do not count.
  [[nodiscard]] int arrivalNotifier() const override { return arrivals_.get(); }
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
  struct FolderListing {
    bool read = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    std::string names;  // the listed files' names, each ended by a zero
    std::vector<Row> rows;
  };
  // Where a listed message stands.
  struct Located {
    Row row;
    std::string renamed;  // the name after storeSeen renamed the file; empty until then
  };

  // Reads the folder again unless it cannot have changed since its last reading.
  void refresh(FolderListing& folder, bool inCur);
  [[nodiscard]] std::string_view uniqueOf(const Row& row) const;
  [[nodiscard]] std::string_view nameOf(const Located& where) const;
  // Where the message stood at the last listing; nothing when it was not there.
  Located* find(const std::string& identity);
  [[nodiscard]] std::filesystem::path pathOf(const Located& where) const;

  std::filesystem::path root_;
  Listing listing_;
  base::UniqueFd arrivals_;  // inotify on new/; empty where the system has none
  FolderListing new_;
  FolderListing cur_;
  // The last listing's messages. The index by identity is built on the first
  // look-up after a listing, so a walk that only reads flags never pays for it.
  std::vector<Row> rows_;
  std::vector<Located> listed_;
  std::unordered_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
};

}  // namespace trevasse::mailstore
