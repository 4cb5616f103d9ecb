#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailstore/Store.h"
#include "mailstore/imap/ImapConnection.h"

namespace trevasse::mailstore::imap {

class IdleWatch;

// The folder of an imap:// or imaps:// address as a Store. A message's
// identity is "MAILBOX;UIDVALIDITY=N;UID=M", so it stays the same across
// listings, reconnections and restarts, and names nothing once the server
// renumbers the folder.
class ImapStore final : public Store {
 public:
  // Connects and logs in at once; throws model::MessagingError when that
  // fails (model::LogonRefused for a refused password or certificate).
  explicit ImapStore(ImapOptions options);

  ~ImapStore() override;

  std::vector<StoreEntry> list() override;
  std::optional<std::string> fetch(const std::string& identity) override;
  bool storeSeen(const std::string& identity, bool seen) override;
  // Where the server offers IDLE, a second connection watches the folder and
  // makes this readable when mail may have come; -1 where it does not.
  [[nodiscard]] int arrivalNotifier() const override;
  void arrivalsSeen() override;

  [[nodiscard]] static std::string identityOf(const std::string& mailbox, std::uint32_t uidValidity,
                                              std::uint32_t uid);

 private:
  struct Key {
    std::uint32_t uidValidity = 0;
    std::uint32_t uid = 0;
  };
  // The UIDVALIDITY and UID of an identity of this store's folder; nothing
  // for another folder's identity or a text that is not one.
  [[nodiscard]] std::optional<Key> keyOf(const std::string& identity) const;

  ImapConnection connection_;
  // Declared last: it stops before the connection goes.
  std::unique_ptr<IdleWatch> watch_;
};

// The opener for the "imap" and "imaps" entries of StoreOpeners. It tries
// once: a server that does not answer is the inbox scan's to try again at
// its next tick, rather than the window's to wait for now.
// `shutdownRequested`, when given, is asked during every wait on the server,
// so that a request to end the program cuts a stalled command short.
std::unique_ptr<Store> openImapStore(const StoreSettings& settings,
                                     std::function<bool()> shutdownRequested = {});

// The openers to hand to the mail store for both schemes.
StoreOpeners imapStoreOpeners(std::function<bool()> shutdownRequested = {});

}  // namespace trevasse::mailstore::imap
