#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
class MaildirStore final : public Store {
 public:
  // Throws model::MessagingError when root has no new/ or cur/ folder.
  explicit MaildirStore(std::filesystem::path root);

  std::vector<StoreEntry> list() override;
  std::optional<std::string> fetch(const std::string& identity) override;
  bool storeSeen(const std::string& identity, bool seen) override;

 private:
  // A listed file: its name is a piece of names_, so a listing of many
  // thousand messages allocates no memory per message for it.
  struct Located {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool inCur = false;
    std::string renamed;  // the name after storeSeen renamed the file; empty until then
  };
  [[nodiscard]] std::string_view nameOf(const Located& where) const;
  // Where the message stood at the last listing; nothing when it was not there.
  Located* find(const std::string& identity);
  [[nodiscard]] std::filesystem::path pathOf(const Located& where) const;

  std::filesystem::path root_;
  // The last listing's files. The index by identity is built on the first
  // look-up after a listing, so a walk that only reads flags never pays for it.
  std::string names_;
  std::size_t lastCount_ = 0;
  std::vector<Located> listed_;
  std::unordered_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
};

}  // namespace trevasse::mailstore
