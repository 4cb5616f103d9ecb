#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mailstore/AddressPicker.h"
#include "mailstore/Profiles.h"
#include "mailstore/Store.h"
#include "model/Model.h"

namespace trevasse::mailstore {

struct StoreContext;
struct OutboxContext;
class Outbox;

// A session of the messaging component: a profile of profiles.ini, its store
// (the Inbox), its Outbox with the transport behind it, and its address book.
class MailstoreSession final : public model::Session {
 public:
  // settingsDirectory holds profiles.ini; openers add the store kinds beyond
  // the built-in "maildir:" one. The picker must outlive the session.
  MailstoreSession(std::filesystem::path settingsDirectory, AddressPicker& picker,
                   StoreOpeners openers);
  ~MailstoreSession() override;
  MailstoreSession(const MailstoreSession&) = delete;
  MailstoreSession& operator=(const MailstoreSession&) = delete;

  void logon() override;
  void logon(const std::string& profileName) override;
  void logoff() override;

  // Fetching the Inbox's messages starts a scan, and with it the Outbox's
  // retry of the copies whose sending failed.
  std::shared_ptr<model::Folder> inbox() override;
  std::shared_ptr<model::Folder> outbox() override;

  std::shared_ptr<model::RecipientCollection> pickAddresses(const std::string& title,
                                                            int recipLists) override;
  [[nodiscard]] std::string stationAddress() const override;
  [[nodiscard]] std::string alertAddress() const override {
    return profile_ ? profile_->alertTo : std::string();
  }
  [[nodiscard]] std::string profileName() const override {
    return profile_ ? profile_->name : std::string();
  }
  [[nodiscard]] model::WaitingCopies waitingCopies() const override;

  // The open profile; nothing before the log-on and after the log-off.
  [[nodiscard]] const std::optional<Profile>& profile() const { return profile_; }

  // The RetryBase of the profile the last log-on read, even when that
  // log-on failed afterwards.
  [[nodiscard]] std::chrono::seconds logonRetryBase() const override { return retryBase_; }

 private:
  std::filesystem::path settingsDirectory_;
  AddressPicker& picker_;
  StoreOpeners openers_;
  std::optional<Profile> profile_;
  std::chrono::seconds retryBase_ = kDefaultLogonRetryBase;
  std::shared_ptr<StoreContext> context_;
  std::shared_ptr<const OutboxContext> outbox_;
};

// Opens the store a profile names, logging in with the password of its
// PasswordFile (read at each log-in); throws model::ProfileError when the
// kind is unknown or the address is not one, and model::MessagingError when
// the store cannot be opened or logged in to (model::LogonRefused when the
// server refused it). With Auth=oauth2 the store logs on with `tokens`.
std::unique_ptr<Store> openStore(const Profile& profile, const StoreOpeners& openers,
                                 std::shared_ptr<oauth::AccessTokens> tokens = {});

// The Outbox a profile names, with the transport of its Transport value: the
// password from TransportPasswordFile, or else from PasswordFile (read at
// each sending), and the profile's CAFile. Throws model::ProfileError for an
// unknown kind of Outbox, Sent or Transport, and model::MessagingError when a
// folder cannot be made. With TransportAuth (or Auth) oauth2 the transport
// logs on with `tokens`.
std::shared_ptr<class Outbox> openOutbox(const Profile& profile,
                                         std::shared_ptr<oauth::AccessTokens> tokens = {});

// The keepers of the access tokens of a profile's OAuth 2.0 sign-ins, one per
// token file: a transport that signs in as the store does shares the store's,
// so the two never rotate one refresh token behind each other's back. Empty
// where a connection logs on with a password.
struct SignIns {
  std::shared_ptr<oauth::AccessTokens> store;
  std::shared_ptr<oauth::AccessTokens> transport;
};
SignIns signInsOf(const Profile& profile);

// The registry of creatable objects: "Mapi.Session" (in any letter case)
// gives a new session, any other ProgID nothing.
class MailstoreFactory final : public model::ObjectFactory {
 public:
  MailstoreFactory(std::filesystem::path settingsDirectory, AddressPicker& picker,
                   StoreOpeners openers = {});
  std::shared_ptr<model::Session> createObject(const std::string& progId) override;

 private:
  std::filesystem::path settingsDirectory_;
  AddressPicker& picker_;
  StoreOpeners openers_;
};

}  // namespace trevasse::mailstore
