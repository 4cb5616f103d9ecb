#pragma once

// Hand-written stand-ins for the messaging object model. Each keeps its state
// in plain public members, so a test sets up a mailbox by assignment and reads
// back what the code under test did to it. Where a test needs a failure or a
// crash at a chosen moment, a member of type std::function is called there.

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
      : type(std::move(theType)), name(std::move(theName)), addr(std::move(theAddress)) {}

  [[nodiscard]] std::string Type() const override { return type; }
  [[nodiscard]] std::string Name() const override { return name; }
  [[nodiscard]] std::string address() const override { return addr; }

  std::string type;
  std::string name;
  std::string addr;
};

class FakeRecipient : public model::Recipient {
 public:
  FakeRecipient() = default;
  explicit FakeRecipient(std::shared_ptr<model::AddressEntry> theEntry)
      : entry(std::move(theEntry)) {}

  std::shared_ptr<model::AddressEntry> AddressEntry() override {
    ++addressEntryReads;
    return entry;
  }
  [[nodiscard]] std::string Name() const override { return name; }
  void SetName(const std::string& value) override { name = value; }
  [[nodiscard]] std::string address() const override { return addr; }
  void SetAddress(const std::string& value) override { addr = value; }
  [[nodiscard]] int Type() const override { return type; }
  void SetType(int value) override { type = value; }
  // Without a hook, resolves to an SMTP entry of the name (or address) written.
  void Resolve() override {
    ++resolves;
    if (onResolve) {
      onResolve(*this);
    } else {
      entry = std::make_shared<FakeAddressEntry>("SMTP", name.empty() ? addr : name, addr);
    }
  }

  std::shared_ptr<model::AddressEntry> entry;
  std::string name;
  std::string addr;
  int type = 0;
  int addressEntryReads = 0;
  int resolves = 0;
  std::function<void(FakeRecipient&)> onResolve;
};

class FakeRecipientCollection : public model::RecipientCollection {
 public:
  [[nodiscard]] int Count() const override { return static_cast<int>(items.size()); }
  std::shared_ptr<model::Recipient> Item(int position) override {
    if (position < 1 || position > Count()) return nullptr;
    return items[static_cast<std::size_t>(position - 1)];
  }
  std::shared_ptr<model::Recipient> Add() override {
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
      : name(std::move(theName)), bytes(std::move(theBytes)) {}

  [[nodiscard]] std::string Name() const override { return name; }
  void SetName(const std::string& value) override { name = value; }
  [[nodiscard]] int Type() const override { return type; }
  void SetType(int value) override { type = value; }
  [[nodiscard]] int position() const override { return pos; }
  void SetPosition(int value) override { pos = value; }

  void WriteToFile(const std::string& path) override {
    writtenTo.push_back(path);
    if (writeError) throw *writeError;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw model::MessagingError("write: " + path + ": cannot write");
  }
  void ReadFromFile(const std::string& path) override {
    readFrom.push_back(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw model::MessagingError("read: " + path + ": cannot open");
    std::ostringstream content;
    content << in.rdbuf();
    bytes = content.str();
  }

  std::string name;
  std::string bytes;
  int type = 0;
  int pos = 0;
  std::optional<model::MessagingError> writeError;  // thrown by WriteToFile when set
  std::vector<std::string> writtenTo;
  std::vector<std::string> readFrom;
};

class FakeAttachmentCollection : public model::AttachmentCollection {
 public:
  [[nodiscard]] int Count() const override { return static_cast<int>(items.size()); }
  std::shared_ptr<model::Attachment> Item(int position) override {
    if (position < 1 || position > Count()) return nullptr;
    return items[static_cast<std::size_t>(position - 1)];
  }
  std::shared_ptr<model::Attachment> Add() override {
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
  explicit FakeMailItem(std::string theIdentity = "message-1") : identity(std::move(theIdentity)) {}

  [[nodiscard]] std::string Identity() const override { return identity; }
  [[nodiscard]] bool Unread() const override { return unread; }
  void SetUnread(bool value) override {
    if (onSetUnread) onSetUnread(value);
    unread = value;
  }
  void Update() override {
    if (updateError) throw *updateError;
    ++updates;
    storedUnread = unread;
  }
  [[nodiscard]] std::string Type() const override {
    readContent();
    return type;
  }
  void SetType(const std::string& value) override { type = value; }
  [[nodiscard]] std::string subject() const override {
    readContent();
    return subj;
  }
  void SetSubject(const std::string& value) override { subj = value; }
  [[nodiscard]] std::string Text() const override {
    readContent();
    return text;
  }
  void SetText(const std::string& value) override { text = value; }
  std::shared_ptr<model::AddressEntry> Sender() override {
    readContent();
    return sender;
  }
  [[nodiscard]] std::optional<model::TimePoint> TimeSent() const override { return timeSent; }
  [[nodiscard]] std::optional<model::TimePoint> TimeReceived() const override {
    return timeReceived;
  }
  std::shared_ptr<model::RecipientCollection> Recipients() override {
    readContent();
    return recipients;
  }
  std::shared_ptr<model::AttachmentCollection> Attachments() override {
    readContent();
    return attachments;
  }
  [[nodiscard]] bool CarriesLoopMark(const std::string& stationAddress) const override {
    return !loopMark.empty() && loopMark == stationAddress;
  }
  [[nodiscard]] std::vector<std::string> LoopMarks() const override { return loopMarks; }
  void SetLoopMarks(const std::vector<std::string>& marks) override { givenLoopMarks = marks; }
  void SetCopyOf(const std::string& sourceIdentity) override { givenCopyOf = sourceIdentity; }
  void Send(bool showDialog) override {
    if (sendError) throw *sendError;
    sends.push_back(showDialog);
  }

  // Read and stored: unread stays true until Update stores a change.
  [[nodiscard]] bool storedAsRead() const { return storedUnread.has_value() && !*storedUnread; }

  std::string identity;
  bool unread = true;
  std::optional<bool> storedUnread;  // the read flag as the last Update stored it
  int updates = 0;
  std::string type = "IPM.Note";
  std::string subj;
  std::string text;
  std::shared_ptr<model::AddressEntry> sender;
  std::optional<model::TimePoint> timeSent;
  std::optional<model::TimePoint> timeReceived;
  std::shared_ptr<FakeRecipientCollection> recipients = std::make_shared<FakeRecipientCollection>();
  std::shared_ptr<FakeAttachmentCollection> attachments =
      std::make_shared<FakeAttachmentCollection>();
  std::string loopMark;
  std::vector<std::string> loopMarks;  // what LoopMarks() gives
  // What SetLoopMarks was last given; nothing while it has not been called.
  std::optional<std::vector<std::string>> givenLoopMarks;
  // What SetCopyOf was last given; nothing while it has not been called.
  std::optional<std::string> givenCopyOf;
  std::vector<bool> sends;
  std::optional<model::MessagingError> updateError;
  std::optional<model::MessagingError> sendError;
  std::function<void(bool)> onSetUnread;
  // Thrown by every member that reads the message's content (its class,
  // subject, text, sender, recipients and attachments) when set.
  std::optional<model::MessagingError> contentError;

 private:
  void readContent() const {
    if (contentError) throw *contentError;
  }
};

class FakeMessageCollection : public model::MessageCollection {
 public:
  std::shared_ptr<model::MailItem> GetFirst() override {
    next = 0;
    return step();
  }
  std::shared_ptr<model::MailItem> GetNext() override { return step(); }
  // A new message, as in an Outbox: its recipients can grow.
  std::shared_ptr<model::MailItem> Add() override {
    if (addError) throw *addError;
    if (!canAdd) return nullptr;
    added.push_back(std::make_shared<FakeMailItem>("new-" + std::to_string(added.size() + 1)));
    added.back()->recipients->canAdd = true;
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
  std::size_t next = 0;

 private:
  std::shared_ptr<model::MailItem> step() {
    if (failAt && next == *failAt) throw model::MessagingError("inbox: INBOX: connection lost");
    if (next >= items.size()) return nullptr;
    return items[next++];
  }
};

class FakeFolder : public model::Folder {
 public:
  std::shared_ptr<model::MessageCollection> Messages() override {
    ++messagesCalls;
    return messages;
  }

  std::shared_ptr<FakeMessageCollection> messages = std::make_shared<FakeMessageCollection>();
  int messagesCalls = 0;
};

class FakeSession : public model::Session {
 public:
  void Logon() override {
    calls.push_back("Logon()");
    if (logonError) throw *logonError;
  }
  void Logon(const std::string& profileName, bool showDialog) override {
    calls.push_back("Logon(" + profileName + ", " + (showDialog ? "true" : "false") + ")");
    if (logonError) throw *logonError;
  }
  void Logoff() override { calls.push_back("Logoff()"); }
  std::shared_ptr<model::Folder> Inbox() override { return inbox; }
  std::shared_ptr<model::Folder> Outbox() override { return outbox; }
  std::shared_ptr<model::RecipientCollection> AddressBook(const std::string& Title,
                                                          int recipLists) override {
    calls.push_back("AddressBook(" + Title + ", " + std::to_string(recipLists) + ")");
    if (addressBookError) throw *addressBookError;
    return addressBook;
  }
  [[nodiscard]] std::string StationAddress() const override { return stationAddress; }

  std::vector<std::string> calls;
  std::optional<model::MessagingError> logonError;
  std::shared_ptr<FakeFolder> inbox = std::make_shared<FakeFolder>();
  std::shared_ptr<FakeFolder> outbox = std::make_shared<FakeFolder>();
  std::shared_ptr<model::RecipientCollection> addressBook;
  std::optional<model::MessagingError> addressBookError;
  std::string stationAddress = "fax@station.example";
};

// Gives its session for "Mapi.Session" (nothing when it holds none), and
// nothing for any other ProgID.
class FakeObjectFactory : public model::ObjectFactory {
 public:
  std::shared_ptr<model::Session> CreateObject(const std::string& progId) override {
    progIds.push_back(progId);
    return progId == "Mapi.Session" ? session : nullptr;
  }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::vector<std::string> progIds;
};

}  // namespace trevasse::testing
