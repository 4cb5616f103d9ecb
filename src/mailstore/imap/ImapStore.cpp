#include "mailstore/imap/ImapStore.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "mailstore/imap/Secret.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {

namespace {

constexpr std::string_view kUidValidity = ";UIDVALIDITY=";
constexpr std::string_view kUid = ";UID=";

bool parseNumber(std::string_view text, std::uint32_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

ImapStore::ImapStore(ImapOptions options) : connection_(std::move(options)) { connection_.open(); }

std::string ImapStore::identityOf(const std::string& mailbox, std::uint32_t uidValidity,
                                  std::uint32_t uid) {
  return mailbox + std::string(kUidValidity) + std::to_string(uidValidity) + std::string(kUid) +
         std::to_string(uid);
}

std::optional<ImapStore::Key> ImapStore::keyOf(const std::string& identity) const {
  // Read from the end: a folder name may hold anything, even these words.
  std::string_view text = identity;
  std::size_t uidAt = text.rfind(kUid);
  if (uidAt == std::string_view::npos) return std::nullopt;
  std::size_t validityAt = text.substr(0, uidAt).rfind(kUidValidity);
  if (validityAt == std::string_view::npos) return std::nullopt;
  if (text.substr(0, validityAt) != connection_.url().mailbox) return std::nullopt;
  Key key;
  std::string_view validity =
      text.substr(validityAt + kUidValidity.size(), uidAt - validityAt - kUidValidity.size());
  if (!parseNumber(validity, key.uidValidity) ||
      !parseNumber(text.substr(uidAt + kUid.size()), key.uid)) {
    return std::nullopt;
  }
  return key;
}

std::vector<StoreEntry> ImapStore::list() {
  // The connection lists unread messages only: a folder of years of read
  // mail costs the server nothing at each tick.
  FolderListing listing = connection_.listMessages();
  // UIDs grow with each arrival, but a message copied in from elsewhere may
  // carry an older delivery time; the store promises delivery order.
  std::stable_sort(listing.messages.begin(), listing.messages.end(),
                   [](const MessageSummary& a, const MessageSummary& b) {
                     return a.internalDate < b.internalDate;
                   });
  std::vector<StoreEntry> entries;
  entries.reserve(listing.messages.size());
  for (const MessageSummary& m : listing.messages) {
    entries.push_back({identityOf(connection_.url().mailbox, listing.uidValidity, m.uid), !m.seen,
                       m.internalDate});
  }
  return entries;
}

std::optional<std::string> ImapStore::fetch(const std::string& identity) {
  std::optional<Key> key = keyOf(identity);
  if (!key) return std::nullopt;
  return connection_.fetchRaw(key->uidValidity, key->uid);
}

bool ImapStore::storeSeen(const std::string& identity, bool seen) {
  std::optional<Key> key = keyOf(identity);
  if (!key) return false;
  return connection_.setSeen(key->uidValidity, key->uid, seen);
}

std::unique_ptr<Store> openImapStore(const StoreSettings& settings, LogonRetry retry,
                                     std::function<bool()> shutdownRequested) {
  ImapOptions options;
  options.url = parseImapUrl(settings.url, settings.profileName);
  options.shutdownRequested = std::move(shutdownRequested);
  options.password = settings.password;
  options.tokens = settings.tokens;
  options.caFile = settings.caFile.string();
  // This copy of the password is wiped however the log-on ends; the store
  // keeps its own in memory that stays out of core files.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(text.data(), text.size()); }
  } wipeOnReturn{options.password};
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<ImapStore>(options);
    } catch (const model::MessagingError& error) {
      if (error.permanent() || attempt >= retry.attempts) throw;
    }
    std::this_thread::sleep_for(retry.pause);
  }
}

StoreOpeners imapStoreOpeners(std::function<bool()> shutdownRequested) {
  StoreOpener opener = [shutdownRequested](const StoreSettings& settings) {
    return openImapStore(settings, {}, shutdownRequested);
  };
  return {{"imap", opener}, {"imaps", opener}};
}

}  // namespace trevasse::mailstore::imap
