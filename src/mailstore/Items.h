#pragma once

// The object model's message objects, built on any Store. Content is parsed
// only when a member that needs it is read, and kept in a cache by identity,
// so walking a folder and reading its read flags opens no message.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailstore/AddressBook.h"
#include "mailstore/MailParser.h"
#include "mailstore/Store.h"
#include "model/Model.h"

namespace trevasse::mailstore {

class EntryOf final : public model::AddressEntry {
 public:
  EntryOf(std::string type, std::string name, std::string address)
      : type_(std::move(type)), name_(std::move(name)), address_(std::move(address)) {}
  [[nodiscard]] std::string type() const override { return type_; }
  [[nodiscard]] std::string name() const override { return name_; }
  [[nodiscard]] std::string address() const override { return address_; }

 private:
  std::string type_, name_, address_;
};

// A recipient: of a received message, of an address-book selection, or a new
// one that Resolve binds to the address book.
class RecipientOf final : public model::Recipient {
 public:
  // book may be empty; Resolve then finds no entry.
  RecipientOf(std::shared_ptr<const AddressBook> book, int type);
  RecipientOf(std::shared_ptr<const AddressBook> book, const ParsedAddress& who, int type);

  std::shared_ptr<model::AddressEntry> addressEntry() override { return entry_; }
  [[nodiscard]] std::string name() const override { return name_; }
  void setName(const std::string& name) override { name_ = name; }
  [[nodiscard]] std::string address() const override { return address_; }
  void setAddress(const std::string& address) override { address_ = address; }
  [[nodiscard]] int type() const override { return type_; }
  void setType(int type) override { type_ = type; }
  void resolve() override;

 private:
  std::shared_ptr<const AddressBook> book_;
  std::string name_;
  std::string address_;
  int type_;
  std::shared_ptr<model::AddressEntry> entry_;
};

class RecipientList final : public model::RecipientCollection {
 public:
  // A list that can grow gives new recipients from Add; a received message's
  // list cannot.
  RecipientList(std::shared_ptr<const AddressBook> book, bool canGrow)
      : book_(std::move(book)), canGrow_(canGrow) {}

  [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
  std::shared_ptr<model::Recipient> item(int position) override;
  std::shared_ptr<model::Recipient> add() override;
  void append(std::shared_ptr<model::Recipient> recipient) {
    items_.push_back(std::move(recipient));
  }

 private:
  std::shared_ptr<const AddressBook> book_;
  bool canGrow_;
  std::vector<std::shared_ptr<model::Recipient>> items_;
};

// Writes an attachment's bytes to path (created, or replaced; never through a
// link); throws model::MessagingError when that fails.
void writeAttachmentFile(const std::string& path, std::string_view bytes);
// The same into an open file.
void writeAttachmentTo(int fd, std::string_view bytes);

// What every attachment keeps besides its content: its name, type and
// position, as written.
class AttachmentFields : public model::Attachment {
 public:
  [[nodiscard]] std::string name() const override { return name_; }
  void setName(const std::string& name) override { name_ = name; }
  [[nodiscard]] int type() const override { return type_; }
  void setType(int type) override { type_ = type; }
  [[nodiscard]] int position() const override { return position_; }
  void setPosition(int position) override { position_ = position; }

 protected:
  explicit AttachmentFields(std::string name = {}) : name_(std::move(name)) {}

 private:
  std::string name_;
  int type_ = model::kFileDataAttachment;
  int position_ = 0;
};

// An attachment of a received message: its bytes are what arrived. They are
// decoded from the message each time they are written, straight into the
// file, and never held whole.
class ReceivedAttachment final : public AttachmentFields {
 public:
  explicit ReceivedAttachment(const ParsedAttachment& parsed);

  [[nodiscard]] const std::string& mimeType() const override { return mimeType_; }
  // Decodes the content to tell, the first time it is asked.
  [[nodiscard]] std::optional<std::uint64_t> size() const override;
  void writeToFile(const std::string& path) override;
  void writeToDescriptor(int fd) override;
  void readFromFile(const std::string& path) override;

 private:
  AttachmentContent content_;
  std::string mimeType_;
  mutable std::once_flag sized_;
  mutable std::uint64_t size_ = 0;
};

class AttachmentList final : public model::AttachmentCollection {
 public:
  [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
  std::shared_ptr<model::Attachment> item(int position) override;
  std::shared_ptr<model::Attachment> add() override { return nullptr; }
  void append(std::shared_ptr<model::Attachment> attachment) {
    items_.push_back(std::move(attachment));
  }

 private:
  std::vector<std::shared_ptr<model::Attachment>> items_;
};

// Parsed messages by identity, the least recently used dropped first once
// their weight passes the budget (the newest one always stays).
class ContentCache {
 public:
  explicit ContentCache(std::size_t budgetBytes = 256u << 20, std::size_t maxEntries = 20000)
      : budget_(budgetBytes), maxEntries_(maxEntries) {}

  std::shared_ptr<const ParsedMessage> find(const std::string& identity);
  void insert(const std::string& identity, std::shared_ptr<const ParsedMessage> content);
  // Forgets a message that will not be read again (it has been handled).
  void erase(const std::string& identity);

 private:
  struct Slot {
    std::shared_ptr<const ParsedMessage> content;
    std::list<std::string>::iterator age;
  };
  std::size_t budget_;
  std::size_t maxEntries_;
  std::size_t weight_ = 0;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Slot> slots_;
};

// What every message of one open store shares. The session empties `store`
// at log-off, after which the remaining handles fail instead of reaching a
// closed mailbox.
struct StoreContext {
  std::string profileName;
  std::shared_ptr<Store> store;
  std::shared_ptr<const AddressBook> book;
  ContentCache cache;

  Store& open() const;
};

// A message of a store's folder.
class StoredMailItem final : public model::MailItem {
 public:
  StoredMailItem(std::shared_ptr<StoreContext> context, StoreEntry entry);

  [[nodiscard]] std::string identity() const override { return entry_.identity; }
  [[nodiscard]] std::string contentDigest() const override { return content().digest; }
  [[nodiscard]] bool unread() const override { return unread_; }
  void setUnread(bool unread) override { unread_ = unread; }
  void save() override;

  [[nodiscard]] std::string type() const override { return content().messageClass; }
  // What arrived is not rewritten: only the read flag of a received message
  // is stored, so these change nothing.
  void setType(const std::string&) override {}
  [[nodiscard]] std::string subject() const override { return content().subject; }
  void setSubject(const std::string&) override {}
  [[nodiscard]] std::string text() const override { return content().text; }
  void setText(const std::string&) override {}

  std::shared_ptr<model::AddressEntry> sender() override;
  [[nodiscard]] std::optional<model::TimePoint> timeSent() const override {
    return content().timeSent;
  }
  [[nodiscard]] std::string timeSentAsWritten() const override {
    return content().timeSentAsWritten;
  }
  [[nodiscard]] std::optional<model::TimePoint> timeReceived() const override {
    return entry_.received;
  }

  std::shared_ptr<model::RecipientCollection> recipients() override;
  std::shared_ptr<model::AttachmentCollection> attachments() override;
  [[nodiscard]] bool carriesLoopMark(const std::string& stationAddress) const override;
  [[nodiscard]] std::vector<std::string> loopMarks() const override { return content().loopMarks; }
  // Only a new message of the Outbox is given marks and a source.
  void setLoopMarks(const std::vector<std::string>&) override {}
  void setCopyOf(const std::string&) override {}
  void send() override;

 private:
  // Parses on first use; throws model::MessagingError when the message is no
  // longer in the folder.
  const ParsedMessage& content() const;

  std::shared_ptr<StoreContext> context_;
  StoreEntry entry_;
  bool unread_;
  mutable std::shared_ptr<const ParsedMessage> content_;
  std::shared_ptr<model::AddressEntry> sender_;
  std::shared_ptr<RecipientList> recipients_;
  std::shared_ptr<AttachmentList> attachments_;
};

// A store's folder, walked in delivery order; each GetFirst lists it afresh.
class StoredMessages final : public model::MessageCollection {
 public:
  explicit StoredMessages(std::shared_ptr<StoreContext> context) : context_(std::move(context)) {}
  std::shared_ptr<model::MailItem> first() override;
  std::shared_ptr<model::MailItem> next() override;
  std::shared_ptr<model::MailItem> add() override { return nullptr; }

 private:
  std::shared_ptr<StoreContext> context_;
  std::vector<StoreEntry> entries_;
  std::size_t next_ = 0;
  bool listed_ = false;
};

class StoredFolder final : public model::Folder {
 public:
  explicit StoredFolder(std::shared_ptr<StoreContext> context) : context_(std::move(context)) {}
  std::shared_ptr<model::MessageCollection> messages() override;
  bool listingReady() override { return !context_->store || context_->store->listingReady(); }
  [[nodiscard]] int arrivalNotifier() const override;
  void arrivalsSeen() override;

 private:
  std::shared_ptr<StoreContext> context_;
};

}  // namespace trevasse::mailstore
