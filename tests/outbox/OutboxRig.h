#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mailstore/Outbox.h"
#include "mailstore/OutgoingItems.h"
#include "mailstore/transport/Transport.h"
#include "model/Model.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// The address book of the Outbox tests. One name carries an escaped line
// break, as a hostile or careless contact file can.
inline const char* const kOutboxContacts =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Berlin Office "
    "Fax\r\nEMAIL:FAX=+4930123456@faxgate.example\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\\nBcc: "
    "evil@example.net\r\nEMAIL:bob@example.org\r\nEND:VCARD\r\n";

// A transport that keeps what it was handed and answers as told: each send
// takes the next scripted result, and accepts once the script is used up.
class FakeTransport final : public mailstore::transport::Transport {
 public:
  struct Sent {
    std::string from;
    std::vector<std::string> recipients;
    std::string message;
  };
  struct Record {
    std::vector<Sent> sends;
    std::vector<base::Outcome> script;
  };

  explicit FakeTransport(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  base::Outcome send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                     std::string_view message) override {
    record_->sends.push_back({envelopeFrom, recipients, std::string(message)});
    if (record_->script.empty()) return base::Outcome::done();
    base::Outcome result = record_->script.front();
    record_->script.erase(record_->script.begin());
    return result;
  }

 private:
  std::shared_ptr<Record> record_;
};

inline base::Outcome transientFailure() {
  return base::Outcome::transient("send: 127.0.0.1: connection refused");
}
inline base::Outcome permanentFailure() {
  return base::Outcome::permanent("send: ann@example.com: 550 no such user");
}

// An Outbox on real Maildirs in a temporary folder with a fake transport.
// run() starts a "run of the program": a new Outbox on the same folders, as
// after a restart.
class OutboxRig {
 public:
  OutboxRig() {
    writeFile(dir_ / "contacts.vcf", kOutboxContacts);
    run();
  }

  void run() {
    if (context_) context_->outbox->close();
    auto context = std::make_shared<mailstore::OutboxContext>();
    context->outbox = std::make_shared<mailstore::Outbox>("Office", outboxFolder(), sentFolder(),
                                                          std::make_unique<FakeTransport>(record),
                                                          [] { return model::TimePoint(); });
    context->book = std::make_shared<const mailstore::AddressBook>(dir_ / "contacts.vcf");
    context->from = "Fax station <fax@example.com>";
    context_ = std::move(context);
    context_->outbox->logOn();
  }

  [[nodiscard]] mailstore::Outbox& outbox() const { return *context_->outbox; }
  [[nodiscard]] std::shared_ptr<model::Folder> folder() const {
    return std::make_shared<mailstore::OutboxFolder>(context_);
  }
  [[nodiscard]] std::filesystem::path outboxFolder() const { return dir_ / "Outbox"; }
  [[nodiscard]] std::filesystem::path sentFolder() const { return dir_ / "Sent"; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

  std::shared_ptr<FakeTransport::Record> record = std::make_shared<FakeTransport::Record>();

 private:
  TempDir dir_;
  std::shared_ptr<const mailstore::OutboxContext> context_;
};

// The names in a Maildir's new/ and cur/ as "new/NAME" and "cur/NAME", sorted.
inline std::vector<std::string> maildirFiles(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const char* sub : {"new", "cur"}) {
    if (!std::filesystem::exists(root / sub)) continue;
    for (const auto& item : std::filesystem::directory_iterator(root / sub)) {
      names.push_back(std::string(sub) + "/" + item.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One target of a copy, in either form forwarding uses: a name only (the
// names form), or a name with "TYPE:address" (the address-book form).
struct Target {
  std::string name;
  std::string oneOff;  // empty in the names form
};

// A copy built through the object model exactly as forwarding builds one:
// Add on the Outbox's messages, class, subject and text, each target added,
// typed and resolved, each attachment added with type, position and name and
// read from its file, then Update. Send is left to the caller. A non-empty
// copyOf is the identity of the source the copy is told it copies.
inline std::shared_ptr<model::MailItem> buildCopy(
    model::Folder& outbox, const std::string& type, const std::string& subject,
    const std::vector<Target>& targets,
    const std::vector<std::pair<std::string, std::filesystem::path>>& attachments = {},
    const std::string& text = "", const std::string& copyOf = "") {
  std::shared_ptr<model::MailItem> copy = outbox.messages()->add();
  copy->setType(type);
  copy->setSubject(subject);
  if (!copyOf.empty()) copy->setCopyOf(copyOf);
  if (!text.empty()) copy->setText(text);
  for (const Target& target : targets) {
    std::shared_ptr<model::Recipient> recipient = copy->recipients()->add();
    recipient->setName(target.name);
    if (!target.oneOff.empty()) recipient->setAddress(target.oneOff);
    recipient->setType(model::kPrimaryRecipient);
    recipient->resolve();
  }
  for (const auto& [name, path] : attachments) {
    std::shared_ptr<model::Attachment> attachment = copy->attachments()->add();
    attachment->setType(model::kFileDataAttachment);
    attachment->setPosition(0);
    attachment->setName(name);
    attachment->readFromFile(path.string());
  }
  copy->save();
  return copy;
}

}  // namespace trevasse::testing
