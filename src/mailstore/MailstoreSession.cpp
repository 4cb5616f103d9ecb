#include "mailstore/MailstoreSession.h"

#include "mailstore/Addresses.h"
#include "mailstore/Items.h"
#include "mailstore/MaildirStore.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {

std::unique_ptr<Store> openStore(const Profile& profile, const std::string& password,
                                 const StoreOpeners& openers) {
  const std::string& url = profile.store;
  const std::size_t colon = url.find(':');
  const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  if (platform::equalsIgnoringCase(scheme, "maildir")) {
    return std::make_unique<MaildirStore>(expandHome(url.substr(colon + 1)));
  }
  for (const auto& [name, opener] : openers) {
    if (!platform::equalsIgnoringCase(name, scheme)) continue;
    StoreSettings settings;
    settings.profileName = profile.name;
    settings.url = url;
    settings.password = password;
    if (!profile.caFile.empty()) settings.caFile = expandHome(profile.caFile);
    std::unique_ptr<Store> store = opener(settings);
    if (!store) throw model::MessagingError("logon: " + profile.name + ": the store could not be opened");
    return store;
  }
  throw model::MessagingError("logon: " + profile.name + ": Store: unknown kind of store \"" + scheme + "\"");
}

MailstoreSession::MailstoreSession(std::filesystem::path settingsDirectory, AddressPicker& picker,
                                   StoreOpeners openers)
    : settingsDirectory_(std::move(settingsDirectory)), picker_(picker), openers_(std::move(openers)) {}

MailstoreSession::~MailstoreSession() = default;

void MailstoreSession::Logon() { Logon(defaultProfileName(settingsDirectory_), false); }

void MailstoreSession::Logon(const std::string& profileName, bool /*showDialog*/) {
  // There is no dialog to show: a profile that cannot be opened is an error
  // either way.
  Profile profile = loadProfile(settingsDirectory_, profileName);
  // A password file is checked even when the store does not need it, so a
  // file that others can read is found at the log-on, not later.
  const std::string password =
      profile.passwordFile.empty() ? std::string() : readPasswordFile(expandHome(profile.passwordFile));
  std::shared_ptr<Store> store = openStore(profile, password, openers_);

  Logoff();
  auto context = std::make_shared<StoreContext>();
  context->profileName = profile.name;
  context->store = std::move(store);
  context->book = std::make_shared<const class AddressBook>(
      profile.addressBook.empty() ? std::filesystem::path() : expandHome(profile.addressBook));
  context_ = std::move(context);
  profile_ = std::move(profile);
}

void MailstoreSession::Logoff() {
  if (context_) context_->store.reset();
  context_.reset();
  profile_.reset();
}

std::shared_ptr<model::Folder> MailstoreSession::Inbox() {
  if (!context_) return nullptr;
  return std::make_shared<StoredFolder>(context_);
}

std::shared_ptr<model::RecipientCollection> MailstoreSession::AddressBook(const std::string& Title,
                                                                          int /*recipLists*/) {
  if (!context_) throw model::MessagingError("address book: " + Title + ": no profile is logged on");
  const std::optional<std::vector<AddressBookEntry>> chosen = picker_.pick(Title, context_->book->entries());
  if (!chosen) throw model::MessagingError("address book: " + Title + ": cancelled");
  auto list = std::make_shared<RecipientList>(context_->book, true);
  for (const AddressBookEntry& entry : *chosen) {
    list->append(std::make_shared<RecipientOf>(context_->book, ParsedAddress{entry.name, entry.address, entry.type},
                                               model::kPrimaryRecipient));
  }
  return list;
}

std::string MailstoreSession::StationAddress() const {
  return profile_ ? bareAddress(profile_->from) : std::string();
}

MailstoreFactory::MailstoreFactory(std::filesystem::path settingsDirectory, AddressPicker& picker,
                                   StoreOpeners openers)
    : settingsDirectory_(std::move(settingsDirectory)), picker_(picker), openers_(std::move(openers)) {}

std::shared_ptr<model::Session> MailstoreFactory::CreateObject(const std::string& progId) {
  if (!platform::equalsIgnoringCase(progId, "Mapi.Session")) return nullptr;
  return std::make_shared<MailstoreSession>(settingsDirectory_, picker_, openers_);
}

}  // namespace trevasse::mailstore
