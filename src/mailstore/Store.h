#pragma once

// The seam between a mailbox and the message objects built on it.
//
// A store knows where messages live and how their read flag is kept (a local
// Maildir, an IMAP mailbox); it knows nothing of parsing. The message objects
// above it (parsing, caching of content by identity, recipients, attachments)
// are shared by every store, so a new kind of mailbox only has to provide
// these few members. Every member may throw model::MessagingError for a
// failure of input or output; something that is simply gone is not an error.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Model.h"
#include "model/PasswordReader.h"

namespace trevasse::oauth {
class AccessTokens;
}  // namespace trevasse::oauth

namespace trevasse::mailstore {

// One message of a store's folder as a listing sees it, without its content.
struct StoreEntry {
  // The message's stable identity: the same message gives the same text in
  // every listing and after a restart (the Maildir unique name; mailbox,
  // UIDVALIDITY and UID over IMAP). It is also the key of the content cache.
  std::string identity;
  // True while the message lacks the Seen flag.
  bool unread = true;
  // When the message was delivered to this mailbox.
  model::TimePoint received{};
};

class Store {
 public:
  virtual ~Store() = default;

  // The folder's messages as they are now, oldest delivery first. Listing
  // reads as little as the store allows: it must not fetch any content. A
  // store may leave out messages that are already read, since the Inbox
  // scan only handles unread ones (the IMAP store lists unread ones only).
  virtual std::vector<StoreEntry> list() = 0;

  // Whether list() can answer now without a long wait. A store that has to
  // read much for it (a first listing of a large folder) does that reading
  // behind the caller and answers false; its arrival notifier then becomes
  // readable once the listing can be had.
  virtual bool listingReady() { return true; }

  // The whole message, as delivered (headers and body, undecoded), or nothing
  // when no message of that identity exists any more (another program moved
  // or deleted it after the listing). It must not set the Seen flag.
  virtual std::optional<std::string> fetch(const std::string& identity) = 0;

  // Sets or clears the Seen flag of the message and keeps every other flag it
  // has. Returns false when no message of that identity exists any more.
  virtual bool storeSeen(const std::string& identity, bool seen) = 0;

  // A descriptor that becomes readable when a message may have arrived, so
  // that the scan can start at once instead of at the next tick; -1 for a
  // store that cannot tell. Whoever waits on it calls arrivalsSeen() after.
  [[nodiscard]] virtual int arrivalNotifier() const { return -1; }
  virtual void arrivalsSeen() {}
};

// What a store is opened with, taken from the profile. The password is never
// part of an error text or a log line.
struct StoreSettings {
  std::string profileName;  // for error texts
  std::string url;          // the profile's Store value as written there
  // Reads PasswordFile at each log-in; empty when the profile names none.
  model::PasswordReader password;
  // With Auth=oauth2: the access tokens to log on with instead of the password.
  std::shared_ptr<oauth::AccessTokens> tokens;
  std::filesystem::path caFile;  // one more trusted certificate authority; empty for none
};

// Opens a store, logging in where the store needs it; throws
// model::MessagingError when the store cannot be opened or logged in to.
using StoreOpener = std::function<std::unique_ptr<Store>(const StoreSettings&)>;

// Openers by the scheme of the Store value ("imap", "imaps"). The local
// Maildir store ("maildir:") is built in; the others are handed in by whoever
// assembles the program, so this library does not depend on them.
using StoreOpeners = std::map<std::string, StoreOpener>;

}  // namespace trevasse::mailstore
