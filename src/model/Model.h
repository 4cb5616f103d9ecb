#pragma once

// The messaging object model the program reads and writes mail through.
//
// Every object is reached through a std::shared_ptr handle; an empty handle is
// "nothing" (the thing does not exist). Failures of input or output throw
// model::MessagingError. Text is UTF-8. Positions in collections count from 1.
//
// Property getters carry the member's own name; a property that is also
// written has a setter named Set<Name>.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MessagingError.h"

namespace trevasse::model {

using TimePoint = std::chrono::system_clock::time_point;

// Recipient type of a primary ("To") recipient.
inline constexpr int kPrimaryRecipient = 1;
// Attachment type of file data.
inline constexpr int kFileDataAttachment = 1;

class AddressEntry {
 public:
  virtual ~AddressEntry() = default;

  // The address type: "SMTP" for an ordinary Internet address, "FAX" for a fax
  // address (RFC 3192, FAX=+4930123456@gateway).
  [[nodiscard]] virtual std::string type() const = 0;
  // The display name, or the address when there is none.
  [[nodiscard]] virtual std::string name() const = 0;
  // The address itself, without its type.
  [[nodiscard]] virtual std::string address() const = 0;
};

class Recipient {
 public:
  virtual ~Recipient() = default;

  // The entry this recipient stands for; nothing for a new recipient that has
  // not been resolved yet.
  [[nodiscard]] virtual std::shared_ptr<model::AddressEntry> addressEntry() = 0;

  [[nodiscard]] virtual std::string name() const = 0;
  virtual void setName(const std::string& name) = 0;
  // The address as written, in the one-off form "TYPE:address" for a new
  // recipient ("SMTP:ann@example.com").
  [[nodiscard]] virtual std::string address() const = 0;
  virtual void setAddress(const std::string& address) = 0;
  // kPrimaryRecipient for To, 2 for Cc, 3 for Bcc.
  [[nodiscard]] virtual int type() const = 0;
  virtual void setType(int type) = 0;

  // Binds the recipient to one entry of the address book: by its one-off
  // address when one was written, otherwise by its name. Throws when no entry
  // or more than one matches.
  virtual void resolve() = 0;
};

class RecipientCollection {
 public:
  virtual ~RecipientCollection() = default;
  [[nodiscard]] virtual int count() const = 0;
  // Nothing when position is outside 1..count().
  [[nodiscard]] virtual std::shared_ptr<Recipient> item(int position) = 0;
  // A new, empty recipient; nothing when this collection cannot grow (the
  // recipients of a received message).
  virtual std::shared_ptr<Recipient> add() = 0;
};

class Attachment {
 public:
  virtual ~Attachment() = default;

  // The attachment's file name as the sender gave it, decoded. It may hold
  // anything, separators and control characters included.
  [[nodiscard]] virtual std::string name() const = 0;
  virtual void setName(const std::string& name) = 0;
  [[nodiscard]] virtual int type() const = 0;
  virtual void setType(int type) = 0;
  [[nodiscard]] virtual int position() const = 0;
  virtual void setPosition(int position) = 0;
  // The MIME type of what the attachment holds, told by its bytes, since the
  // sender chose its name and headers: "image/png", or
  // "application/octet-stream" for bytes of no type the station knows.
  [[nodiscard]] virtual const std::string& mimeType() const = 0;
  // The size of its decoded content in bytes; nothing where the attachment
  // cannot tell.
  [[nodiscard]] virtual std::optional<std::uint64_t> size() const { return std::nullopt; }

  // Writes the attachment's decoded bytes to path (created, or replaced).
  virtual void writeToFile(const std::string& path) = 0;
  // Writes the attachment's decoded bytes to the open file `fd`, from its
  // current position on; the descriptor stays the caller's. A file written
  // this way can be printed or read back through the same descriptor, which
  // nothing that later comes to stand under the file's name can redirect.
  virtual void writeToDescriptor(int fd) = 0;
  // Takes the bytes of the file at path as this attachment's content; its MIME
  // type comes from the content.
  virtual void readFromFile(const std::string& path) = 0;
};

class AttachmentCollection {
 public:
  virtual ~AttachmentCollection() = default;
  [[nodiscard]] virtual int count() const = 0;
  [[nodiscard]] virtual std::shared_ptr<Attachment> item(int position) = 0;
  virtual std::shared_ptr<Attachment> add() = 0;
};

// One message of a folder. (The program's own class that handles messages is
// called Message; this is the mail item it works on.)
class MailItem {
 public:
  virtual ~MailItem() = default;

  // A stable identity that survives restarts: the Maildir unique name, or
  // mailbox + UIDVALIDITY + UID over IMAP.
  [[nodiscard]] virtual std::string identity() const = 0;

  // What the message is, apart from where it is kept: a digest of its bytes
  // as delivered, the same for the same message under another identity (a
  // server that numbered its messages anew). Empty where it cannot be told.
  [[nodiscard]] virtual std::string contentDigest() const { return {}; }

  [[nodiscard]] virtual bool unread() const = 0;
  virtual void setUnread(bool unread) = 0;
  // Stores the changed properties: the read flag of a received message, the
  // whole of a new message in the Outbox.
  virtual void save() = 0;

  // The message class, "IPM.Note" for ordinary mail, "IPM.Note.Fax" for a fax.
  [[nodiscard]] virtual std::string type() const = 0;
  virtual void setType(const std::string& type) = 0;
  [[nodiscard]] virtual std::string subject() const = 0;
  virtual void setSubject(const std::string& subject) = 0;
  [[nodiscard]] virtual std::string text() const = 0;
  virtual void setText(const std::string& text) = 0;

  [[nodiscard]] virtual std::shared_ptr<AddressEntry> sender() = 0;
  // Nothing when the message carries no date.
  [[nodiscard]] virtual std::optional<TimePoint> timeSent() const = 0;
  // The Date header as its sender wrote it, where timeSent() gives no time
  // for it (a year the fields and the page cannot show); else empty.
  [[nodiscard]] virtual std::string timeSentAsWritten() const { return {}; }
  [[nodiscard]] virtual std::optional<TimePoint> timeReceived() const = 0;

  [[nodiscard]] virtual std::shared_ptr<RecipientCollection> recipients() = 0;
  [[nodiscard]] virtual std::shared_ptr<AttachmentCollection> attachments() = 0;

  // Whether the message carries the loop mark of the station whose From
  // address is given, i.e. it is a copy that station forwarded itself.
  [[nodiscard]] virtual bool carriesLoopMark(const std::string& stationAddress) const = 0;
  // The loop marks the message carries, in order: the From addresses of the
  // stations that forwarded it. A message without any gives none.
  [[nodiscard]] virtual std::vector<std::string> loopMarks() const = 0;
  // Gives a new message the loop marks of the message it copies; it goes out
  // with them and with its own station's mark after them, so a copy that
  // comes back to any station it has passed through is known there.
  virtual void setLoopMarks(const std::vector<std::string>& marks) = 0;
  // Tells a new message the identity() of the message it copies. Two copies
  // alike in every byte are still different copies when their sources
  // differ, so the Outbox mistakes neither for the other. Only new messages
  // of an Outbox keep it; a received message has nothing to do with it.
  virtual void setCopyOf(const std::string& sourceIdentity) = 0;

  // Hands a new message of the Outbox to the transport; a message that waits
  // there after a failed Send is sent again by the component itself.
  virtual void send() = 0;
};

class MessageCollection {
 public:
  virtual ~MessageCollection() = default;
  // The first message in delivery order, nothing for an empty folder.
  virtual std::shared_ptr<MailItem> first() = 0;
  // The message after the last one given, nothing at the end.
  virtual std::shared_ptr<MailItem> next() = 0;
  // A new message in this folder; nothing where new messages cannot be made.
  virtual std::shared_ptr<MailItem> add() = 0;
};

class Folder {
 public:
  virtual ~Folder() = default;
  // The folder's messages as they are now; nothing when they cannot be listed.
  virtual std::shared_ptr<MessageCollection> messages() = 0;
  // Whether the messages can be listed without a long wait; when not, the
  // listing is being read meanwhile and the arrival notifier becomes readable
  // once it is there.
  virtual bool listingReady() { return true; }

  // A descriptor that becomes readable when a message may have arrived, or -1
  // when the folder cannot tell; after it was readable, arrivalsSeen() empties
  // it until the next arrival.
  [[nodiscard]] virtual int arrivalNotifier() const { return -1; }
  virtual void arrivalsSeen() {}
};

// The copies that wait in the Outbox for the transport to take them.
struct WaitingCopies {
  int count = 0;
  // When the oldest of them was made; nothing while none waits.
  std::optional<TimePoint> since{};

  friend bool operator==(const WaitingCopies&, const WaitingCopies&) = default;
};

class Session {
 public:
  virtual ~Session() = default;

  // Opens the default profile.
  virtual void logon() = 0;
  // Opens the named profile; throws when it is unknown or incomplete, or its
  // store cannot be opened or logged in to.
  virtual void logon(const std::string& profileName) = 0;
  virtual void logoff() = 0;

  virtual std::shared_ptr<Folder> inbox() = 0;
  virtual std::shared_ptr<Folder> outbox() = 0;

  // Lets the user choose entries of the address book; returns them as a
  // recipient collection, throws when the user cancels.
  virtual std::shared_ptr<RecipientCollection> pickAddresses(const std::string& title,
                                                             int recipLists) = 0;

  // The From address of the open profile; copies carry it as their loop mark.
  [[nodiscard]] virtual std::string stationAddress() const = 0;

  // Where the station mails word of a failure that needs a person (the
  // profile's AlertTo), and the profile's name for its subject; empty: no
  // one is told.
  [[nodiscard]] virtual std::string alertAddress() const { return {}; }
  [[nodiscard]] virtual std::string profileName() const { return {}; }

  // What waits in the Outbox now; none for a session without one.
  [[nodiscard]] virtual WaitingCopies waitingCopies() const { return {}; }

  // How long to wait before the first new try after the server refused the
  // log-on (each further refusal doubles it); the profile may set it, and it
  // is known once the profile was read, even when the log-on failed.
  [[nodiscard]] virtual std::chrono::seconds logonRetryBase() const {
    return kDefaultLogonRetryBase;
  }
  static constexpr std::chrono::seconds kDefaultLogonRetryBase{60};
};

// Creation of an automation object from its ProgID: "Mapi.Session" gives a
// session, any other ProgID nothing.
class ObjectFactory {
 public:
  virtual ~ObjectFactory() = default;
  virtual std::shared_ptr<Session> createObject(const std::string& progId) = 0;
};

}  // namespace trevasse::model
