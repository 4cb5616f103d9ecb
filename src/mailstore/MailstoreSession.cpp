/*
 * Turns a mail profile into a running session and hands out the objects that work on it. A log-on
 * reads the profile, prepares the OAuth sign-ins, opens the store and the Outbox, and only then
 * replaces what was open before. The folders handed out share the session's contexts, so a log-off
 * reaches the ones a caller still holds. Fetching the Inbox's messages also drives the Outbox,
 * which sends its waiting copies again at that moment. Until a log-on succeeds there are no
 * folders, and picking addresses throws.
 */
#include "mailstore/MailstoreSession.h"

#include <cstring>

#include "mailstore/Addresses.h"
#include "mailstore/Items.h"
#include "mailstore/MaildirStore.h"
#include "mailstore/Outbox.h"
#include "mailstore/OutgoingItems.h"
#include "mailstore/transport/Transport.h"
#include "oauth/TokenKeeper.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

// A local folder of the profile ("maildir:PATH"); anything else is refused.
std::filesystem::path localMaildir(const Profile& profile, const char* key,
                                   const std::string& value) {
  const std::size_t colon = value.find(':');
  // An empty value has no colon and is refused like a bare path. The text before the first colon
  // must be the kind, and something must follow it: "maildir:" alone is refused too.
  if (colon == std::string::npos ||
      !platform::equalsIgnoringCase(value.substr(0, colon), "maildir") ||
      colon + 1 == value.size()) {
    throw model::ProfileError("logon: " + profile.name + ": " + key +
                              ": only a local folder (maildir:PATH) is possible");
  }
  // Only the first colon separates, so "maildir:/a:b" gives the path "/a:b".
  return expandHome(std::string_view(value).substr(colon + 1));
}

// The Inbox: each time its messages are fetched, a scan begins.
class InboxFolder final : public model::Folder {
 public:
  InboxFolder(std::shared_ptr<StoreContext> context, std::shared_ptr<class Outbox> outbox)
      : folder_(std::move(context)), outbox_(std::move(outbox)) {}
  std::shared_ptr<model::MessageCollection> messages() override {
    std::shared_ptr<model::MessageCollection> messages = folder_.messages();
    // The listing is fetched first, and without one no scan counts as started. The Outbox sends
    // within this call, so the caller waits for the transport; a messaging error there is noted by
    // the Outbox and does not cost the caller the listing.
    if (messages && outbox_) outbox_->scanStarting();
    return messages;
  }
  bool listingReady() override { return folder_.listingReady(); }
  [[nodiscard]] int arrivalNotifier() const override { return folder_.arrivalNotifier(); }
  void arrivalsSeen() override { folder_.arrivalsSeen(); }

 private:
  StoredFolder folder_;
  std::shared_ptr<class Outbox> outbox_;
};

}  // namespace

SignIns signInsOf(const Profile& profile) {
  SignIns signIns;
  const std::optional<oauth::OAuthSettings> store = oauthSettingsOf(profile, false);
  const std::optional<oauth::OAuthSettings> transport = oauthSettingsOf(profile, true);
  if (store) signIns.store = std::make_shared<oauth::TokenKeeper>(*store);
  if (transport) {
    // The store's settings are tested before they are compared: when the store uses a password and
    // only the transport uses OAuth, the transport gets a keeper of its own.
    signIns.transport = store && *store == *transport
                            ? signIns.store
                            : std::make_shared<oauth::TokenKeeper>(*transport);
  }
  return signIns;
}

std::shared_ptr<class Outbox> openOutbox(const Profile& profile,
                                         std::shared_ptr<oauth::AccessTokens> tokens) {
  // Both folder values are checked before anything is made on disk, so a bad Sent value does not
  // leave a new Outbox folder behind.
  const std::filesystem::path outbox = localMaildir(profile, "Outbox", profile.outbox);
  const std::filesystem::path sent = localMaildir(profile, "Sent", profile.sent);
  transport::TransportSettings settings;
  settings.profileName = profile.name;
  settings.password = passwordFileReader(
      profile.transportPasswordFile.empty() ? profile.passwordFile : profile.transportPasswordFile);
  settings.tokens = std::move(tokens);
  if (!profile.caFile.empty()) settings.caFile = expandHome(profile.caFile);
  // Constructing the Outbox makes the missing Maildirs but sends nothing; that waits for logOn().
  // With a sentDays of 0 or less, old copies in Sent are not removed.
  return std::make_shared<class Outbox>(
      profile.name, outbox, sent, transport::makeTransport(profile.transport, settings),
      [] { return std::chrono::system_clock::now(); }, profile.sentDays);
}

std::unique_ptr<Store> openStore(const Profile& profile, const StoreOpeners& openers,
                                 std::shared_ptr<oauth::AccessTokens> tokens) {
  const std::string& url = profile.store;
  const std::size_t colon = url.find(':');
  // Without a colon the scheme is empty, so the maildir branch, which cuts at colon + 1, is
  // entered only when a colon was found.
  const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  if (platform::equalsIgnoringCase(scheme, "maildir")) {
    // The Inbox scan looks at unread messages only, so the listing holds no others.
    auto store = std::make_unique<MaildirStore>(expandHome(url.substr(colon + 1)),
                                                MaildirStore::Listing::UnreadOnly);
    if (const base::Outcome claimed = store->claimForOneStation(); claimed.failed()) {
      // Waiting would not help while the other station runs; only a person can decide.
      throw model::ProfileError(claimed.reason());
    }
    return store;
  }
  // The built-in kind was tested first, so an opener named "maildir" is not reached. Once a name
  // matches, that opener decides: a null store is an error, and no other opener is tried.
  for (const auto& [name, opener] : openers) {
    if (!platform::equalsIgnoringCase(name, scheme)) continue;
    StoreSettings settings;
    settings.profileName = profile.name;
    settings.url = url;
    settings.password = passwordFileReader(profile.passwordFile);
    settings.tokens = tokens;
    if (!profile.caFile.empty()) settings.caFile = expandHome(profile.caFile);
    std::unique_ptr<Store> store = opener(settings);
    if (!store)
      throw model::MessagingError("logon: " + profile.name + ": the store could not be opened");
    return store;
  }
  throw model::ProfileError("logon: " + profile.name + ": Store: unknown kind of store \"" +
                            scheme + "\"");
}

MailstoreSession::MailstoreSession(std::filesystem::path settingsDirectory, AddressPicker& picker,
                                   StoreOpeners openers)
    : settingsDirectory_(std::move(settingsDirectory)),
      picker_(picker),
      openers_(std::move(openers)) {}

MailstoreSession::~MailstoreSession() = default;

void MailstoreSession::logon() { logon(defaultProfileName(settingsDirectory_)); }

void MailstoreSession::logon(const std::string& profileName) {
  // There is no dialog to show: a profile that cannot be opened is an error
  // either way.
  Profile profile = loadProfile(settingsDirectory_, profileName);
  // Kept before the steps that may throw, and logoff() does not clear it. If loading the profile
  // itself throws, the earlier value stays.
  retryBase_ = profile.retryBase;
  const SignIns signIns = signInsOf(profile);
  // The password files are checked even when a connection does not need
  // them, so a file that others can read is found at the log-on, not later.
  // The connections read them again whenever they log in, so nothing keeps
  // a password in between.
  for (const std::string* file : {&profile.passwordFile, &profile.transportPasswordFile}) {
    if (const model::PasswordReader check = passwordFileReader(*file)) {
      // Only the reading matters here. explicit_bzero is used because a plain memset on a string
      // about to be destroyed may be optimised away.
      std::string password = check();
      ::explicit_bzero(password.data(), password.size());
    }
  }
  // Held in a local, so the store is released again if opening the Outbox throws.
  std::shared_ptr<Store> store = openStore(profile, openers_, signIns.store);
  std::shared_ptr<class Outbox> outbox = openOutbox(profile, signIns.transport);

  // Until here the open session has lost nothing, so a log-on that threw above leaves it in use.
  // The old Outbox is closed before the new one starts sending.
  logoff();
  auto context = std::make_shared<StoreContext>();
  context->profileName = profile.name;
  context->store = std::move(store);
  context->book = std::make_shared<const class AddressBook>(
      profile.addressBook.empty() ? std::filesystem::path() : expandHome(profile.addressBook));
  auto sending = std::make_shared<OutboxContext>();
  sending->outbox = outbox;
  sending->book = context->book;
  sending->from = profile.from;
  context_ = std::move(context);
  outbox_ = std::move(sending);
  // Moved last, because the lines above still read from it.
  profile_ = std::move(profile);
  // Copies left waiting by a failure or by the end of an earlier run go out
  // now; a failure here is the Outbox's to retry, not the log-on's.
  outbox->logOn();
}

void MailstoreSession::logoff() {
  // The store is dropped inside the shared context: resetting context_ alone would leave it open
  // for as long as a caller keeps a folder. The Outbox is closed for the same reason, and its
  // store() and send() then throw.
  if (context_) context_->store.reset();
  if (outbox_) outbox_->outbox->close();
  context_.reset();
  outbox_.reset();
  profile_.reset();
}

std::shared_ptr<model::Folder> MailstoreSession::inbox() {
  if (!context_) return nullptr;
  return std::make_shared<InboxFolder>(context_, outbox_ ? outbox_->outbox : nullptr);
}

std::shared_ptr<model::Folder> MailstoreSession::outbox() {
  if (!outbox_) return nullptr;
  return std::make_shared<OutboxFolder>(outbox_);
}

std::shared_ptr<model::RecipientCollection> MailstoreSession::pickAddresses(
    const std::string& Title, int /*recipLists*/) {
  if (!context_)
    throw model::MessagingError("address book: " + Title + ": no profile is logged on");
  const std::optional<std::vector<AddressBookEntry>> chosen =
      picker_.pick(Title, context_->book->entries());
  // Cancelling is an error, while a choice of no entries gives an empty list.
  if (!chosen) throw model::MessagingError("address book: " + Title + ": cancelled");
  auto list = std::make_shared<RecipientList>(context_->book, true);
  for (const AddressBookEntry& entry : *chosen) {
    // Each chosen entry becomes a primary recipient, since recipLists is ignored.
    list->append(std::make_shared<RecipientOf>(context_->book,
                                               ParsedAddress{entry.name, entry.address, entry.type},
                                               model::kPrimaryRecipient));
  }
  return list;
}

std::string MailstoreSession::stationAddress() const {
  return profile_ ? bareAddress(profile_->from) : std::string();
}

model::WaitingCopies MailstoreSession::waitingCopies() const {
  // Copies refused for good in this run stay in the Outbox folder but are not counted.
  return outbox_ ? outbox_->outbox->waiting() : model::WaitingCopies{};
}

MailstoreFactory::MailstoreFactory(std::filesystem::path settingsDirectory, AddressPicker& picker,
                                   StoreOpeners openers)
    : settingsDirectory_(std::move(settingsDirectory)),
      picker_(picker),
      openers_(std::move(openers)) {}

std::shared_ptr<model::Session> MailstoreFactory::createObject(const std::string& progId) {
  if (!platform::equalsIgnoringCase(progId, "Mapi.Session")) return nullptr;
  // Each call makes a separate session, not yet logged on, with its own copy of the openers. The
  // picker is shared by reference and must outlive them all.
  return std::make_shared<MailstoreSession>(settingsDirectory_, picker_, openers_);
}

}  // namespace trevasse::mailstore
