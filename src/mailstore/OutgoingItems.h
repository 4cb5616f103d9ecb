#pragma once

// The object model's new messages: what Add on the Outbox's collection gives,
// with the recipients and attachments they are made of. A new message lives
// in memory until Update stores it in the Outbox and Send hands it to the
// transport.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailstore/AddressBook.h"
#include "mailstore/Items.h"
#include "mailstore/Outbox.h"
#include "model/Model.h"

namespace trevasse::mailstore {

namespace transport {
struct OutgoingMail;
}

// What every new message of one log-on shares.
struct OutboxContext {
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<const AddressBook> book;
  std::string from;  // the profile's From, as written there ("Fax station <fax@example.com>")
};

// An attachment of a new message: its bytes are those of the file that
// ReadFromFile read, taken at that moment.
class NewAttachment final : public AttachmentFields {
 public:
  void writeToFile(const std::string& path) override;
  void writeToDescriptor(int fd) override;
  // Throws model::MessagingError when the file cannot be read.
  void readFromFile(const std::string& path) override;

  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] const std::string& mimeType() const override { return mimeType_; }
  [[nodiscard]] std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::string mimeType_ = "application/octet-stream";
};

class NewAttachmentList final : public model::AttachmentCollection {
 public:
  [[nodiscard]] int count() const override { return static_cast<int>(items_.size()); }
  std::shared_ptr<model::Attachment> item(int position) override;
  std::shared_ptr<model::Attachment> add() override;
  [[nodiscard]] const std::vector<std::shared_ptr<NewAttachment>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<NewAttachment>> items_;
};

// A new message of the Outbox.
class NewMailItem final : public model::MailItem {
 public:
  explicit NewMailItem(std::shared_ptr<const OutboxContext> context);

  // The copy's name in the Outbox. It is fixed when the message is made and
  // changes only when Update finds this same copy stored by an earlier run.
  [[nodiscard]] std::string identity() const override { return identity_; }
  [[nodiscard]] bool unread() const override { return unread_; }
  void setUnread(bool unread) override { unread_ = unread; }
  // Builds the mail and stores it in the Outbox (again, after a change).
  // Throws a permanent model::MessagingError for a recipient without an
  // address or with one that could forge the envelope, and for a profile
  // without a From address.
  void save() override;

  [[nodiscard]] std::string type() const override { return type_; }
  void setType(const std::string& type) override { type_ = type; }
  [[nodiscard]] std::string subject() const override { return subject_; }
  void setSubject(const std::string& subject) override { subject_ = subject; }
  [[nodiscard]] std::string text() const override { return text_; }
  void setText(const std::string& text) override { text_ = text; }

  std::shared_ptr<model::AddressEntry> sender() override;
  [[nodiscard]] std::optional<model::TimePoint> timeSent() const override { return std::nullopt; }
  [[nodiscard]] std::optional<model::TimePoint> timeReceived() const override {
    return std::nullopt;
  }

  std::shared_ptr<model::RecipientCollection> recipients() override { return recipients_; }
  std::shared_ptr<model::AttachmentCollection> attachments() override { return attachments_; }
  [[nodiscard]] bool carriesLoopMark(const std::string& stationAddress) const override;
  [[nodiscard]] std::vector<std::string> loopMarks() const override;
  // Keeps the bare address of each mark once; the station's own mark is
  // always added when the copy is built, so it is not kept twice.
  void setLoopMarks(const std::vector<std::string>& marks) override;
  // The copy's fingerprint holds the source's identity, so that only a
  // rebuild of this very source's copy takes the place of an adopted draft.
  void setCopyOf(const std::string& sourceIdentity) override { copyOf_ = sourceIdentity; }
  // Stores the message first when Update has not; then as Outbox::send.
  void send() override;

  // The mail as it goes out (for the tests of the mapping onto Internet mail).
  [[nodiscard]] transport::OutgoingMail outgoingMail() const;

 private:
  std::shared_ptr<const OutboxContext> context_;
  std::string identity_;
  std::string messageId_;
  std::optional<model::TimePoint> date_;
  bool unread_ = false;
  bool stored_ = false;
  std::string type_ = "IPM.Note";
  std::string subject_;
  std::string text_;
  std::vector<std::string> carriedLoopMarks_;  // of the message this one copies
  std::string copyOf_;  // the identity of the message this one copies, if any
  std::shared_ptr<model::RecipientCollection> recipients_;
  std::shared_ptr<NewAttachmentList> attachments_;
};

// The Outbox's messages. Its collection makes new messages; it lists none,
// because a listed copy that a caller marked read would be renamed out of the
// queue behind the Outbox's back.
class OutboxMessages final : public model::MessageCollection {
 public:
  explicit OutboxMessages(std::shared_ptr<const OutboxContext> context)
      : context_(std::move(context)) {}
  std::shared_ptr<model::MailItem> first() override { return nullptr; }
  std::shared_ptr<model::MailItem> next() override { return nullptr; }
  std::shared_ptr<model::MailItem> add() override;

 private:
  std::shared_ptr<const OutboxContext> context_;
};

class OutboxFolder final : public model::Folder {
 public:
  explicit OutboxFolder(std::shared_ptr<const OutboxContext> context)
      : context_(std::move(context)) {}
  std::shared_ptr<model::MessageCollection> messages() override;

 private:
  std::shared_ptr<const OutboxContext> context_;
};

// A hexadecimal digest of what the mail says and to whom, without its
// Message-ID and date, and of the identity of the message it copies (empty
// for a message that copies none): two builds of the same copy give the same
// text, copies of two different sources never do.
std::string copyFingerprint(const transport::OutgoingMail& mail, const std::string& copyOf);

}  // namespace trevasse::mailstore
