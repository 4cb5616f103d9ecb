#include "mailstore/imap/ImapStore.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "mailstore/imap/IdleWatch.h"

namespace trevasse::mailstore::imap {

namespace {

constexpr std::string_view kUidValidity = ";UIDVALIDITY=";
constexpr std::string_view kUid = ";UID=";

bool parseNumber(std::string_view text, std::uint32_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

ImapStore::ImapStore(ImapOptions options) : connection_(std::move(options)) {
  connection_.open();
  if (!connection_.offers("IDLE")) return;
  try {
    watch_ = std::make_unique<IdleWatch>(connection_);
  } catch (const std::system_error&) {
    // Without the watch (no eventfd, no thread) the timer finds new mail.
  }
}

ImapStore::~ImapStore() = default;

int ImapStore::arrivalNotifier() const { return watch_ ? watch_->notifier() : -1; }

void ImapStore::arrivalsSeen() {
  if (watch_) watch_->drain();
}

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
  // The server answers again: a watch that ended on a failure may begin anew.
  if (watch_) watch_->listed(connection_.sessionsOpened());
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

std::unique_ptr<Store> openImapStore(const StoreSettings& settings,
                                     std::function<bool()> shutdownRequested) {
  ImapOptions options;
  options.url = parseImapUrl(settings.url, settings.profileName);
  options.shutdownRequested = std::move(shutdownRequested);
  options.password = settings.password;
  options.tokens = settings.tokens;
  options.caFile = settings.caFile.string();
  // One attempt: the window's thread waits on it, and the inbox scan tries
  // the log-on again at its next tick anyway.
  return std::make_unique<ImapStore>(std::move(options));
}

StoreOpeners imapStoreOpeners(std::function<bool()> shutdownRequested) {
  StoreOpener opener = [shutdownRequested](const StoreSettings& settings) {
    return openImapStore(settings, shutdownRequested);
  };
  return {{"imap", opener}, {"imaps", opener}};
}

}  // namespace trevasse::mailstore::imap
