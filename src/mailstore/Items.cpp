#include "mailstore/Items.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/FileCalls.h"
#include "base/WholeFile.h"
#include "mailstore/Addresses.h"
#include "mailstore/transport/ContentType.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

template <typename T>
std::shared_ptr<T> itemAt(const std::vector<std::shared_ptr<T>>& items, int position) {
  // Positions count from 1, so 0, negative numbers and anything past the end give null. The sign
  // is tested before the cast, which would turn a negative number into a huge one.
  if (position < 1 || static_cast<std::size_t>(position) > items.size()) return nullptr;
  return items[static_cast<std::size_t>(position) - 1];
}

// "<addr>" and " addr " name the same loop mark.
std::string loopMarkForm(std::string_view value) { return platform::upperCase(bareAddress(value)); }

}  // namespace

// The address entry stays null until resolve() succeeds.
RecipientOf::RecipientOf(std::shared_ptr<const AddressBook> book, int type)
    : book_(std::move(book)), type_(type) {}

RecipientOf::RecipientOf(std::shared_ptr<const AddressBook> book, const ParsedAddress& who,
                         int type)
    : book_(std::move(book)),
      name_(who.name),
      address_(who.address.empty() ? std::string() : oneOffForm(who.type, who.address)),
      type_(type),
      entry_(std::make_shared<EntryOf>(who.type, who.name, who.address)) {}

void RecipientOf::resolve() {
  // Without a book, an empty one does the lookup, so the caller gets the usual error for no match.
  // The members change only after the lookup has returned; a throw leaves the recipient as it was.
  const AddressBookEntry found =
      book_ ? book_->resolve(name_, address_) : AddressBook({}).resolve(name_, address_);
  name_ = found.name;
  address_ = oneOffForm(found.type, found.address);
  entry_ = std::make_shared<EntryOf>(found.type, found.name, found.address);
}

std::shared_ptr<model::Recipient> RecipientList::item(int position) {
  return itemAt(items_, position);
}

std::shared_ptr<model::Recipient> RecipientList::add() {
  if (!canGrow_) return nullptr;
  // The list and the caller share this object, so a name or address set after add() shows in the
  // list too.
  auto recipient = std::make_shared<RecipientOf>(book_, model::kPrimaryRecipient);
  items_.push_back(recipient);
  return recipient;
}

void writeAttachmentFile(const std::string& path, std::string_view bytes) {
  // Created, or replaced; never through a link someone else placed there.
  if (const std::error_code error = base::writeWholeFile(path, bytes)) {
    throw model::MessagingError("attachment: " + path + ": " + error.message());
  }
}

void writeAttachmentTo(int fd, std::string_view bytes) {
  if (const std::error_code error = base::writeAll(fd, bytes)) {
    throw model::MessagingError("attachment: cannot be written: " + error.message());
  }
}

namespace {

// Writes the decoded content into `fd`, piece by piece; the first failure
// ends it.
std::error_code writeDecoded(int fd, const AttachmentContent& content) {
  std::error_code error;
  content.decode([fd, &error](std::string_view piece) {
    error = base::writeAll(fd, piece);
    return !error;
  });
  return error;
}

}  // namespace

ReceivedAttachment::ReceivedAttachment(const ParsedAttachment& parsed)
    : AttachmentFields(parsed.name),
      content_(parsed.content),
      // Named once, from the first few kilobytes; the bytes never change.
      mimeType_(transport::sniffContentType(content_.decodedPrefix(transport::kSniffLength))) {}

std::optional<std::uint64_t> ReceivedAttachment::size() const {
  std::call_once(sized_, [this] { size_ = content_.decodedSize(); });
  return size_;
}

void ReceivedAttachment::writeToFile(const std::string& path) {
  // Created, or replaced; never through a link someone else placed there.
  std::error_code error;
  base::UniqueFd fd =
      base::openFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_TRUNC, error, 0600);
  if (!error) error = writeDecoded(fd.get(), content_);
  if (const std::error_code closed = fd.close(); closed && !error) error = closed;
  if (error) throw model::MessagingError("attachment: " + path + ": " + error.message());
}

void ReceivedAttachment::writeToDescriptor(int fd) {
  if (const std::error_code error = writeDecoded(fd, content_)) {
    throw model::MessagingError("attachment: cannot be written: " + error.message());
  }
}

void ReceivedAttachment::readFromFile(const std::string& path) {
  throw model::MessagingError(
      "attachment: " + path + ": an attachment of a received message cannot be replaced", true);
}

std::shared_ptr<model::Attachment> AttachmentList::item(int position) {
  return itemAt(items_, position);
}

std::shared_ptr<const ParsedMessage> ContentCache::find(const std::string& identity) {
  const auto found = slots_.find(identity);
  if (found == slots_.end()) return nullptr;
  // Moves the node to the front without copying it; the iterator kept in the slot stays valid.
  order_.splice(order_.begin(), order_, found->second.age);
  return found->second.content;
}

void ContentCache::insert(const std::string& identity,
                          std::shared_ptr<const ParsedMessage> content) {
  // An entry of the same identity is taken out first, or its weight would be counted twice and its
  // name stand twice in the age list.
  if (const auto old = slots_.find(identity); old != slots_.end()) {
    weight_ -= old->second.content->weight();
    order_.erase(old->second.age);
    slots_.erase(old);
  }
  weight_ += content->weight();
  order_.push_front(identity);
  slots_.emplace(identity, Slot{std::move(content), order_.begin()});
  // With a budget of 100, adding 50 to a cached 60 makes 110, so the older entry goes and 50
  // remain. The size test keeps the newest entry even when it alone is over budget. Items that
  // hold a dropped message keep it alive through their own pointer.
  while (order_.size() > 1 && (weight_ > budget_ || order_.size() > maxEntries_)) {
    const auto oldest = slots_.find(order_.back());
    weight_ -= oldest->second.content->weight();
    slots_.erase(oldest);
    order_.pop_back();
  }
}

void ContentCache::erase(const std::string& identity) {
  const auto found = slots_.find(identity);
  if (found == slots_.end()) return;
  weight_ -= found->second.content->weight();
  // The list node goes first, because its iterator is lost with the slot.
  order_.erase(found->second.age);
  slots_.erase(found);
}

Store& StoreContext::open() const {
  if (!store)
    throw model::MessagingError("mailstore: " + profileName + ": the session is logged off");
  return *store;
}

StoredMailItem::StoredMailItem(std::shared_ptr<StoreContext> context, StoreEntry entry)
    : context_(std::move(context)), entry_(std::move(entry)), unread_(entry_.unread) {}

void StoredMailItem::save() {
  // entry_.unread is the state last stored and unread_ the one wanted. A flag changed and set back
  // before save() never reaches the store.
  if (unread_ == entry_.unread) return;
  // A message that another program removed meanwhile has nothing left to mark.
  if (context_->open().storeSeen(entry_.identity, !unread_)) entry_.unread = unread_;
  // A message marked read has been handled: the scan will not read it again,
  // so its content (decoded attachments included) need not stay in memory.
  if (!unread_) context_->cache.erase(entry_.identity);
}

namespace {

// What a message at least this large used stays with malloc once it is
// freed, kept for later allocations: the pieces of a message of many small
// parts alone leave some 10 MB behind. A station that runs for months gives
// that memory back to the system once such a message has been parsed and
// again once it is let go, as the document preparation does after each
// document.
constexpr std::size_t kTrimAfter = std::size_t{4} << 20;

void giveBackFreedMemory() { ::malloc_trim(0); }

// Holds `value` for as long as any copy of the answer lives, and gives the
// freed memory back to the system after it when it is `large`.
template <typename T>
std::shared_ptr<const T> heldUntilLetGo(T value, bool large) {
  auto* held = new T(std::move(value));
  if (!large) return std::shared_ptr<const T>(held);
  return std::shared_ptr<const T>(held, [](const T* letGo) {
    delete letGo;
    giveBackFreedMemory();
  });
}

}  // namespace

const ParsedMessage& StoredMailItem::content() const {
  if (content_) return *content_;
  content_ = context_->cache.find(entry_.identity);
  if (content_) return *content_;
  std::optional<std::string> raw = context_->open().fetch(entry_.identity);
  if (!raw) {
    throw model::MessagingError("mailstore: " + entry_.identity +
                                ": the message is no longer in the folder");
  }
  // The bytes as fetched go to the parser without a copy: the attachments
  // keep them, to be decoded from when they are saved.
  const bool large = raw->size() >= kTrimAfter;
  std::shared_ptr<const std::string> bytes = heldUntilLetGo(std::move(*raw), large);
  raw.reset();
  ParsedMessage parsedMessage = parseMessage(std::move(bytes));
  // What the parse used meanwhile is free now.
  if (large) giveBackFreedMemory();
  const bool largeContent = parsedMessage.weight() >= kTrimAfter;
  auto parsed = heldUntilLetGo(std::move(parsedMessage), largeContent);
  // A message over a limit must not pass for an ordinary empty mail: it is
  // reported and left unread, and trying again cannot help.
  if (!parsed->refusal.empty()) {
    throw model::MessagingError("mailstore: " + entry_.identity + ": " + parsed->refusal, true);
  }
  content_ = std::move(parsed);
  context_->cache.insert(entry_.identity, content_);
  return *content_;
}

std::shared_ptr<model::AddressEntry> StoredMailItem::sender() {
  // Built once, so repeated calls return the same object; recipients() and attachments() do
  // likewise.
  if (!sender_) {
    const ParsedAddress& who = content().sender;
    sender_ = std::make_shared<EntryOf>(who.type, who.name, who.address);
  }
  return sender_;
}

std::shared_ptr<model::RecipientCollection> StoredMailItem::recipients() {
  if (!recipients_) {
    // The false only blocks add() for callers; append() still fills the list here. The member is
    // set after the loop, so a throw from content() leaves no half-filled list behind.
    auto list = std::make_shared<RecipientList>(context_->book, false);
    for (const ParsedRecipient& recipient : content().recipients) {
      list->append(std::make_shared<RecipientOf>(context_->book, recipient.who, recipient.type));
    }
    recipients_ = std::move(list);
  }
  return recipients_;
}

std::shared_ptr<model::AttachmentCollection> StoredMailItem::attachments() {
  if (!attachments_) {
    auto list = std::make_shared<AttachmentList>();
    for (const ParsedAttachment& attachment : content().attachments) {
      list->append(std::make_shared<ReceivedAttachment>(attachment));
    }
    attachments_ = std::move(list);
  }
  return attachments_;
}

bool StoredMailItem::carriesLoopMark(const std::string& stationAddress) const {
  const std::string station = loopMarkForm(stationAddress);
  if (station.empty()) return false;
  for (const std::string& mark : content().loopMarks) {
    if (loopMarkForm(mark) == station) return true;
  }
  return false;
}

void StoredMailItem::send() {
  throw model::MessagingError("send: " + entry_.identity + ": a received message cannot be sent",
                              true);
}

std::shared_ptr<model::MailItem> StoredMessages::first() {
  entries_ = context_->open().list();
  next_ = 0;
  // Must be set before the call below, since next() calls first() while it is false and the two
  // would recurse without end.
  listed_ = true;
  return next();
}

std::shared_ptr<model::MailItem> StoredMessages::next() {
  if (!listed_) return first();
  if (next_ >= entries_.size()) return nullptr;
  // Each entry is handed out once, so it moves into its message object.
  return std::make_shared<StoredMailItem>(context_, std::move(entries_[next_++]));
}

std::shared_ptr<model::MessageCollection> StoredFolder::messages() {
  // After log-off the folder answers with null instead of throwing; a collection given out earlier
  // throws on its next listing.
  if (!context_->store) return nullptr;
  return std::make_shared<StoredMessages>(context_);
}

int StoredFolder::arrivalNotifier() const {
  // After log-off there is no notifier, which -1 tells the caller.
  return context_->store ? context_->store->arrivalNotifier() : -1;
}

void StoredFolder::arrivalsSeen() {
  if (context_->store) context_->store->arrivalsSeen();
}

}  // namespace trevasse::mailstore
