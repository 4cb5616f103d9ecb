#include "mailstore/OutgoingItems.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/WholeFile.h"
#include "mailstore/Addresses.h"
#include "mailstore/Items.h"
#include "mailstore/transport/ContentType.h"
#include "mailstore/transport/OutgoingMail.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

[[noreturn]] void refuse(std::string_view which, std::string_view why) {
  throw model::MessagingError("send: " + std::string(which) + ": " + std::string(why), true);
}

// The display name and address of a header-style value such as the profile's
// From ("Fax station <fax@example.com>", "fax@example.com").
transport::Mailbox mailboxOf(std::string_view value) {
  transport::Mailbox mailbox;
  mailbox.address = bareAddress(value);
  const std::size_t open = value.rfind('<');
  if (open != std::string_view::npos) {
    std::string_view name = platform::trimBlanks(value.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    mailbox.name = std::string(name);
  }
  return mailbox;
}

// A display name is one line of text: a control character in it (a vCard's
// escaped line break, say) becomes a space, so the name still goes out, as
// one encoded header.
std::string oneLineName(std::string_view name) {
  std::string result;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    result += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  return std::string(platform::trimBlanks(result));
}

// The Internet address a typed address goes out as. A fax address keeps the
// form of RFC 3192 (FAX=+4930123456@gateway); one written without its "FAX="
// gets it.
std::string internetAddress(const std::string& type, const std::string& address,
                            std::string_view which) {
  if (platform::equalsIgnoringCase(type, "SMTP")) return address;
  if (platform::equalsIgnoringCase(type, "FAX")) {
    if (addressTypeOf(address) == "FAX") return address;
    if (address.find('@') == std::string::npos)
      refuse(which, "a fax address needs its gateway (FAX=number@gateway)");
    return "FAX=" + address;
  }
  refuse(which, "unknown address type \"" + type + "\"");
}

transport::OutgoingRecipient outgoingRecipient(model::Recipient& recipient) {
  std::string type;
  std::string address;
  std::string name;
  if (const std::shared_ptr<model::AddressEntry> entry = recipient.addressEntry()) {
    type = entry->type();
    address = entry->address();
    name = entry->name();
  } else if (!platform::trimBlanks(recipient.address()).empty()) {
    const OneOffAddress written = parseOneOff(recipient.address());
    type = written.type;
    address = written.address;
    name = recipient.name();
  } else {
    refuse(recipient.name(), "the recipient has no address (it was not resolved)");
  }
  transport::OutgoingRecipient out;
  out.address = internetAddress(type, address, name.empty() ? address : name);
  out.name = oneLineName(name);
  if (out.name == out.address || out.name == address) out.name.clear();
  switch (recipient.type()) {
    case 2:
      out.kind = transport::RecipientKind::Cc;
      break;
    case 3:
      out.kind = transport::RecipientKind::Bcc;
      break;
    default:
      out.kind = transport::RecipientKind::To;
  }
  return out;
}

class Digest {
 public:
  Digest() : checksum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
  ~Digest() { g_checksum_free(checksum_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Each field with its length in front, so no two different lists of fields
  // give the same stream.
  void add(std::string_view field) {
    const std::string length = std::to_string(field.size()) + ":";
    g_checksum_update(checksum_, reinterpret_cast<const guchar*>(length.data()),
                      static_cast<gssize>(length.size()));
    g_checksum_update(checksum_, reinterpret_cast<const guchar*>(field.data()),
                      static_cast<gssize>(field.size()));
  }
  [[nodiscard]] std::string hex() const { return g_checksum_get_string(checksum_); }

 private:
  GChecksum* checksum_;
};

}  // namespace

std::string copyFingerprint(const transport::OutgoingMail& mail, const std::string& copyOf) {
  Digest digest;
  // A copy of no source keeps the digest it has always had, so drafts such a
  // copy left behind are still recognised.
  if (!copyOf.empty()) {
    digest.add("copy of");
    digest.add(copyOf);
  }
  digest.add(mail.from.name);
  digest.add(mail.from.address);
  for (const auto& recipient : mail.recipients) {
    digest.add(std::to_string(static_cast<int>(recipient.kind)));
    digest.add(recipient.name);
    digest.add(recipient.address);
  }
  digest.add(mail.subject);
  digest.add(mail.text);
  digest.add(mail.messageClass);
  digest.add(mail.loopMark);
  for (const auto& mark : mail.carriedLoopMarks) digest.add(mark);
  for (const auto& attachment : mail.attachments) {
    digest.add(attachment.fileName);
    digest.add(attachment.mimeType);
    digest.add(attachment.bytes);
  }
  return digest.hex();
}

void NewAttachment::writeToFile(const std::string& path) { writeAttachmentFile(path, bytes_); }

void NewAttachment::writeToDescriptor(int fd) { writeAttachmentTo(fd, bytes_); }

void NewAttachment::readFromFile(const std::string& path) {
  std::string content;
  if (const std::error_code error = base::readWholeFile(path, content)) {
    throw model::MessagingError("attachment: " + path + ": " + error.message());
  }
  // Whoever sent the original chose the file's name, so the type comes from
  // what the file holds.
  mimeType_ =
      transport::sniffContentType(std::string_view(content).substr(0, transport::kSniffLength));
  bytes_ = std::move(content);
}

std::shared_ptr<model::Attachment> NewAttachmentList::item(int position) {
  if (position < 1 || static_cast<std::size_t>(position) > items_.size()) return nullptr;
  return items_[static_cast<std::size_t>(position) - 1];
}

std::shared_ptr<model::Attachment> NewAttachmentList::add() {
  items_.push_back(std::make_shared<NewAttachment>());
  return items_.back();
}

NewMailItem::NewMailItem(std::shared_ptr<const OutboxContext> context)
    : context_(std::move(context)),
      identity_(Outbox::newIdentity()),
      messageId_(transport::makeMessageId(bareAddress(context_->from))),
      recipients_(std::make_shared<RecipientList>(context_->book, true)),
      attachments_(std::make_shared<NewAttachmentList>()) {}

transport::OutgoingMail NewMailItem::outgoingMail() const {
  transport::OutgoingMail mail;
  mail.from = mailboxOf(context_->from);
  mail.from.name = oneLineName(mail.from.name);
  for (int position = 1; position <= recipients_->count(); ++position) {
    if (const std::shared_ptr<model::Recipient> recipient = recipients_->item(position)) {
      mail.recipients.push_back(outgoingRecipient(*recipient));
    }
  }
  mail.subject = subject_;
  mail.text = text_;
  mail.messageClass = type_;
  mail.carriedLoopMarks = carriedLoopMarks_;
  for (const auto& attachment : attachments_->items()) {
    mail.attachments.push_back(
        {attachment->name(), attachment->bytes(), std::nullopt, attachment->mimeType()});
  }
  mail.messageId = messageId_;
  mail.date = date_;
  return mail;
}

void NewMailItem::save() {
  if (bareAddress(context_->from).empty()) refuse(identity_, "the profile has no From address");
  // The date is that of the first store; a copy stored again, or sent again
  // after a failure, is the same message.
  if (!date_) date_ = std::chrono::system_clock::now();
  const transport::OutgoingMail mail = outgoingMail();
  StoredCopy copy;
  copy.message = transport::buildMessage(mail);
  copy.envelopeFrom = mail.from.address;
  copy.recipients = transport::envelopeRecipients(mail);
  copy.copyOf = copyOf_;
  copy.fingerprint = copyFingerprint(mail, copyOf_);
  identity_ = context_->outbox->store(identity_, copy);
  stored_ = true;
}

std::shared_ptr<model::AddressEntry> NewMailItem::sender() {
  const transport::Mailbox from = mailboxOf(context_->from);
  return std::make_shared<EntryOf>(addressTypeOf(from.address),
                                   from.name.empty() ? from.address : from.name, from.address);
}

bool NewMailItem::carriesLoopMark(const std::string& stationAddress) const {
  const std::string station = platform::upperCase(bareAddress(stationAddress));
  return !station.empty() && station == platform::upperCase(bareAddress(context_->from));
}

std::vector<std::string> NewMailItem::loopMarks() const {
  std::vector<std::string> marks = carriedLoopMarks_;
  marks.push_back(bareAddress(context_->from));
  return marks;
}

void NewMailItem::setLoopMarks(const std::vector<std::string>& marks) {
  const std::string own = platform::upperCase(bareAddress(context_->from));
  carriedLoopMarks_.clear();
  for (const std::string& mark : marks) {
    std::string address = bareAddress(mark);
    // The marks come from whoever sent the original. A mark is an address,
    // and one with a control character in it (a line break decoded from an
    // encoded word) names no station: it is not carried on.
    const bool control = std::any_of(address.begin(), address.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    const std::string key = platform::upperCase(address);
    const bool known =
        std::any_of(carriedLoopMarks_.begin(), carriedLoopMarks_.end(),
                    [&key](const std::string& kept) { return platform::upperCase(kept) == key; });
    if (!address.empty() && !control && key != own && !known)
      carriedLoopMarks_.push_back(std::move(address));
  }
}

void NewMailItem::send() {
  // There is no dialog to show: the copy goes out as it stands.
  if (!stored_) save();
  context_->outbox->send(identity_);
}

std::shared_ptr<model::MailItem> OutboxMessages::add() {
  return std::make_shared<NewMailItem>(context_);
}

std::shared_ptr<model::MessageCollection> OutboxFolder::messages() {
  return std::make_shared<OutboxMessages>(context_);
}

}  // namespace trevasse::mailstore
