#pragma once

// Hand-written stand-ins for the messaging object model. Each keeps its state
// in plain public members (named after the member they stand for, with a
// trailing underscore, where the two would clash), so a test sets up a mailbox by assignment and
// reads back what the code under test did to it. Where a test needs a failure or a crash at a
// chosen moment, a member of type std::function is called there.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/Model.h"

namespace trevasse::testing {

class FakeAddressEntry : public model::AddressEntry {
 public:
  FakeAddressEntry(std::string theType, std::string theName = {}, std::string theAddress = {})
      : type_(std::move(theType)), name_(std::move(theName)), addr(std::move(theAddress)) {}

  [[nodiscard]] std::string type() const override { return type_; }
  [[nodiscard]] std::string name() const override { return name_; }
  [[nodiscard]] std::string address() const override { return addr; }

  std::string type_;
  std::string name_;
  std::string addr;
};

class FakeRecipient : public model::Recipient {
 public:
  FakeRecipient() = default;
  explicit FakeRecipient(std::shared_ptr<model::AddressEntry> theEntry)
      : entry(std::move(theEntry)) {}

  std::shared_ptr<model::AddressEntry> addressEntry() override {
    ++addressEntryReads;
    return entry;
  }
  [[nodiscard]] std::string name() const override { return name_; }
  void setName(const std::string& value) override { name_ = value; }
  [[nodiscard]] std::string address() const override { return addr; }
  void setAddress(const std::string& value) override { addr = value; }
  [[nodiscard]] int type() const override { return type_; }
  void setType(int value) override { type_ = value; }
  // Without a hook, resolves to an SMTP entry of the name (or address) written.
  void resolve() override {
    ++resolves;
    if (onResolve) {
      onResolve(*this);
    } else {
      entry = std::make_shared<FakeAddressEntry>("SMTP", name_.empty() ? addr : name_, addr);
    }
  }

  std::shared_ptr<model::AddressEntry> entry;
  std::string name_;
  std::string addr;
  int type_ = 0;
  int addressEntryReads = 0;
  int resolves = 0;
  std::function<void(FakeRecipient&)> onResolve;
};

class FakeRecipientCollection : public model::RecipientCollection {
 public:
  [[nodiscard]] int count() const override { return static_cast<int>(items.size()); }
  std::shared_ptr<model::Recipient> item(int position) override {
    if (position < 1 || position > count()) return nullptr;
    return items[static_cast<std::size_t>(position - 1)];
  }
  std::shared_ptr<model::Recipient> add() override {
    if (addError) throw *addError;
    if (!canAdd) return nullptr;
    items.push_back(std::make_shared<FakeRecipient>());
    items.back()->onResolve = onResolve;
    return items.back();
  }

  // Recipients with an entry of each address type, in order.
  static std::shared_ptr<FakeRecipientCollection> withTypes(const std::vector<std::string>& types) {
    auto collection = std::make_shared<FakeRecipientCollection>();
    for (const std::string& type : types) {
      collection->items.push_back(std::make_shared<FakeRecipient>(
          std::make_shared<FakeAddressEntry>(type, "someone", "someone@example.com")));
    }
    return collection;
  }

  std::vector<std::shared_ptr<FakeRecipient>> items;
  bool canAdd = false;
  std::optional<model::MessagingError> addError;  // thrown by Add when set
  // Handed to every recipient Add makes, as its Resolve hook.
  std::function<void(FakeRecipient&)> onResolve;
};

class FakeAttachment : public model::Attachment {
 public:
  FakeAttachment() = default;
  FakeAttachment(std::string theName, std::string theBytes)
      : name_(std::move(theName)), bytes(std::move(theBytes)) {}

  [[nodiscard]] std::string name() const override { return name_; }
  void setName(const std::string& value) override { name_ = value; }
  [[nodiscard]] int type() const override { return type_; }
  void setType(int value) override { type_ = value; }
  [[nodiscard]] int position() const override { return pos; }
  void setPosition(int value) override { pos = value; }
  [[nodiscard]] const std::string& mimeType() const override { return mimeType_; }
  [[nodiscard]] std::optional<std::uint64_t> size() const override {
    return size_.value_or(bytes.size());
  }

  void writeToFile(const std::string& path) override {
    writtenTo.push_back(path);
    if (writeError) throw *writeError;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw model::MessagingError("write: " + path + ": cannot write");
  }
  void writeToDescriptor(int fd) override {
    writtenTo.push_back("descriptor " + std::to_string(fd));
    if (writeError) throw *writeError;
    for (std::size_t written = 0; written < bytes.size();) {
      const ssize_t wrote = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (wrote <= 0) throw model::MessagingError("write: descriptor: cannot write");
      written += static_cast<std::size_t>(wrote);
    }
  }
  void readFromFile(const std::string& path) override {
    readFrom.push_back(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw model::MessagingError("read: " + path + ": cannot open");
    std::ostringstream content;
    content << in.rdbuf();
    bytes = content.str();
  }

  std::string name_;
  std::string bytes;
  std::string mimeType_ = "application/octet-stream";
  // What size() gives instead of the size of `bytes`, for sizes too large to hold.
  std::optional<std::uint64_t> size_;
  int type_ = 0;
  int pos = 0;
  std::optional<model::MessagingError> writeError;  // thrown by WriteToFile when set
  std::vector<std::string> writtenTo;
  std::vector<std::string> readFrom;
};

class FakeAttachmentCollection : public model::AttachmentCollection {
 public:
  [[nodiscard]] int count() const override { return static_cast<int>(items.size()); }
  std::shared_ptr<model::Attachment> item(int position) override {
    if (position < 1 || position > count()) return nullptr;
    return items[static_cast<std::size_t>(position - 1)];
  }
  std::shared_ptr<model::Attachment> add() override {
    if (!canAdd) return nullptr;
    items.push_back(std::make_shared<FakeAttachment>());
    return items.back();
  }

  std::shared_ptr<FakeAttachment> add(std::string name, std::string bytes) {
    items.push_back(std::make_shared<FakeAttachment>(std::move(name), std::move(bytes)));
    return items.back();
  }

  std::vector<std::shared_ptr<FakeAttachment>> items;
  bool canAdd = true;
};

class FakeMailItem : public model::MailItem {
 public:
  explicit FakeMailItem(std::string theIdentity = "message-1")
      : identity_(std::move(theIdentity)) {}

  [[nodiscard]] std::string identity() const override { return identity_; }
  [[nodiscard]] std::string contentDigest() const override {
    readContent();
    return digest_;
  }
  [[nodiscard]] bool unread() const override { return unread_; }
  void setUnread(bool value) override {
    if (onSetUnread) onSetUnread(value);
    unread_ = value;
  }
  void save() override {
    if (updateError) throw *updateError;
    ++updates;
    storedUnread = unread_;
  }
  [[nodiscard]] std::string type() const override {
    readContent();
    return type_;
  }
  void setType(const std::string& value) override { type_ = value; }
  [[nodiscard]] std::string subject() const override {
    readContent();
    return subj;
  }
  void setSubject(const std::string& value) override { subj = value; }
  [[nodiscard]] std::string text() const override {
    readContent();
    return text_;
  }
  void setText(const std::string& value) override { text_ = value; }
  std::shared_ptr<model::AddressEntry> sender() override {
    readContent();
    return sender_;
  }
  [[nodiscard]] std::optional<model::TimePoint> timeSent() const override { return timeSent_; }
  [[nodiscard]] std::string timeSentAsWritten() const override { return timeSentAsWritten_; }
  [[nodiscard]] std::optional<model::TimePoint> timeReceived() const override {
    return timeReceived_;
  }
  std::shared_ptr<model::RecipientCollection> recipients() override {
    readContent();
    return recipients_;
  }
  std::shared_ptr<model::AttachmentCollection> attachments() override {
    readContent();
    return attachments_;
  }
  [[nodiscard]] bool carriesLoopMark(const std::string& stationAddress) const override {
    return !loopMark.empty() && loopMark == stationAddress;
  }
  [[nodiscard]] std::vector<std::string> loopMarks() const override { return loopMarks_; }
  void setLoopMarks(const std::vector<std::string>& marks) override { givenLoopMarks = marks; }
  void setCopyOf(const std::string& sourceIdentity) override { givenCopyOf = sourceIdentity; }
  void send() override {
    if (sendError) throw *sendError;
    ++sends;
  }

  // Read and stored: unread stays true until Update stores a change.
  [[nodiscard]] bool storedAsRead() const { return storedUnread.has_value() && !*storedUnread; }

  std::string identity_;
  std::string digest_;  // what contentDigest() gives; none unless a test gives one
  bool unread_ = true;
  std::optional<bool> storedUnread;  // the read flag as the last Update stored it
  int updates = 0;
  std::string type_ = "IPM.Note";
  std::string subj;
  std::string text_;
  std::shared_ptr<model::AddressEntry> sender_;
  std::optional<model::TimePoint> timeSent_;
  std::string timeSentAsWritten_;  // what timeSentAsWritten() gives
  std::optional<model::TimePoint> timeReceived_;
  std::shared_ptr<FakeRecipientCollection> recipients_ =
      std::make_shared<FakeRecipientCollection>();
  std::shared_ptr<FakeAttachmentCollection> attachments_ =
      std::make_shared<FakeAttachmentCollection>();
  std::string loopMark;
  std::vector<std::string> loopMarks_;  // what loopMarks() gives
  // What SetLoopMarks was last given; nothing while it has not been called.
  std::optional<std::vector<std::string>> givenLoopMarks;
  // What SetCopyOf was last given; nothing while it has not been called.
  std::optional<std::string> givenCopyOf;
  int sends = 0;  // how often send() was called
  std::optional<model::MessagingError> updateError;
  std::optional<model::MessagingError> sendError;
  std::function<void(bool)> onSetUnread;
  // Thrown by every member that reads the message's content (its class,
  // subject, text, sender, recipients and attachments) when set.
  std::optional<model::MessagingError> contentError;
  // Called at each of those reads too; it may throw a kind of error that
  // contentError would cut down to a plain MessagingError.
  std::function<void()> onReadContent;
  // How often a member that reads the content was asked.
  mutable int contentReads = 0;

 private:
  void readContent() const {
    ++contentReads;
    if (contentError) throw *contentError;
    if (onReadContent) onReadContent();
  }
};

class FakeMessageCollection : public model::MessageCollection {
 public:
  std::shared_ptr<model::MailItem> first() override {
    next_ = 0;
    return step();
  }
  std::shared_ptr<model::MailItem> next() override { return step(); }
  // A new message, as in an Outbox: its recipients can grow.
  std::shared_ptr<model::MailItem> add() override {
    if (addError) throw *addError;
    if (!canAdd) return nullptr;
    added.push_back(std::make_shared<FakeMailItem>("new-" + std::to_string(added.size() + 1)));
    added.back()->recipients_->canAdd = true;
    if (onAdd) onAdd(*added.back());
    return added.back();
  }

  std::shared_ptr<FakeMailItem> add(std::string identity) {
    items.push_back(std::make_shared<FakeMailItem>(std::move(identity)));
    return items.back();
  }

  std::vector<std::shared_ptr<FakeMailItem>> items;
  std::vector<std::shared_ptr<FakeMailItem>> added;  // what Add made, in order
  bool canAdd = true;
  std::optional<model::MessagingError> addError;  // thrown by Add when set
  std::function<void(FakeMailItem&)> onAdd;       // shapes each new message
  // Thrown instead of giving the message at this index (0 is the first).
  std::optional<std::size_t> failAt;
  std::size_t next_ = 0;

 private:
  std::shared_ptr<model::MailItem> step() {
    if (failAt && next_ == *failAt) throw model::MessagingError("inbox: INBOX: connection lost");
    if (next_ >= items.size()) return nullptr;
    return items[next_++];
  }
};

class FakeFolder : public model::Folder {
 public:
  std::shared_ptr<model::MessageCollection> messages() override {
    ++messagesCalls;
    if (onMessages) onMessages();
    return messages_;
  }

  std::shared_ptr<FakeMessageCollection> messages_ = std::make_shared<FakeMessageCollection>();
  int messagesCalls = 0;
  // Called at each fetch of the messages (a lost connection opened again,
  // say); it may throw.
  std::function<void()> onMessages;
};

class FakeSession : public model::Session {
 public:
  void logon() override {
    calls.push_back("logon()");
    if (onLogon) onLogon();
  }
  void logon(const std::string& profileName) override {
    calls.push_back("logon(" + profileName + ")");
    if (onLogon) onLogon();
  }
  void logoff() override { calls.push_back("logoff()"); }
  std::shared_ptr<model::Folder> inbox() override { return inbox_; }
  std::shared_ptr<model::Folder> outbox() override { return outbox_; }
  std::shared_ptr<model::RecipientCollection> pickAddresses(const std::string& title,
                                                            int recipLists) override {
    calls.push_back("pickAddresses(" + title + ", " + std::to_string(recipLists) + ")");
    if (addressBookError) throw *addressBookError;
    return addressBook;
  }
  [[nodiscard]] std::string stationAddress() const override { return stationAddress_; }
  [[nodiscard]] std::string alertAddress() const override { return alertAddress_; }
  [[nodiscard]] std::string profileName() const override { return profileName_; }
  [[nodiscard]] std::chrono::seconds logonRetryBase() const override { return retryBase; }

  std::vector<std::string> calls;
  // Called at each log-on; it throws whatever the log-on is to fail with.
  std::function<void()> onLogon;
  std::chrono::seconds retryBase = kDefaultLogonRetryBase;
  std::shared_ptr<FakeFolder> inbox_ = std::make_shared<FakeFolder>();
  std::shared_ptr<FakeFolder> outbox_ = std::make_shared<FakeFolder>();
  std::shared_ptr<model::RecipientCollection> addressBook;
  std::optional<model::MessagingError> addressBookError;
  std::string stationAddress_ = "fax@station.example";
  std::string alertAddress_;  // no AlertTo unless a test gives one
  std::string profileName_ = "Office";
};

// Gives its session for "Mapi.Session" (nothing when it holds none), and
// nothing for any other ProgID.
class FakeObjectFactory : public model::ObjectFactory {
 public:
  std::shared_ptr<model::Session> createObject(const std::string& progId) override {
    progIds.push_back(progId);
    return progId == "Mapi.Session" ? session : nullptr;
  }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::vector<std::string> progIds;
};

}  // namespace trevasse::testing
