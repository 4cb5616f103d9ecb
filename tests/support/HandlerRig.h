#pragma once

// Everything the message handlers reach, made of fakes, with the journal and
// the temporary folder in a fresh folder of their own: the real fax printer,
// mail page, forwarder and inbox scan over a fake mail session, a fake print
// system and a fake window. restart() builds the journal, the completion
// place and the handlers anew over the same files, as a new run of the
// program would.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fax/FaxPrinter.h"
#include "forwarding/CopyForwarder.h"
#include "handling/Completion.h"
#include "handling/PageBudget.h"
#include "journal/CrashHistory.h"
#include "journal/Journal.h"
#include "messaging/InboxScan.h"
#include "platform/AttachmentFolder.h"
#include "printing/MailPage.h"
#include "settings/StationConfig.h"
#include "support/FakeFilePrinter.h"
#include "support/FakeLinePrinter.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// 2023-11-14 22:13:20 UTC, and an hour later.
inline const model::TimePoint kSent{std::chrono::seconds(1700000000)};
inline const model::TimePoint kReceived{std::chrono::seconds(1700003600)};

class HandlerRig {
 public:
  // Printing on, everything else off; faxes are recognised by their class.
  // The mail page goes to the recording line printer, or to `pagePrinter`.
  HandlerRig() : HandlerRig(nullptr) {}
  explicit HandlerRig(platform::LinePrinter& pagePrinter) : HandlerRig(&pagePrinter) {}

 private:
  explicit HandlerRig(platform::LinePrinter* pagePrinter)
      : pagePrinter_(pagePrinter != nullptr ? *pagePrinter : linePrinter) {
    // Times are written in local time: make that one zone for every run.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    window.options(true, false, false);
    config.scanRule = {.method = "DOCUMENTTYPE", .param = "IPM.Note.Fax"};
    restart();
  }

 public:
  // A new run over the same journal file and temporary folder.
  void restart() {
    scanner.reset();
    forwarder.reset();
    mailPage.reset();
    faxPrinter.reset();
    pageBudget.reset();
    completion.reset();
    crashes.reset();
    journal = std::make_unique<journal::Journal>(journalFile());
    (void)journal->compact();
    crashes =
        std::make_unique<journal::CrashHistory>(journal::CrashHistory::fileNextTo(journalFile()));
    completion = std::make_unique<handling::Completion>(*journal, window);
    pageBudget = std::make_unique<handling::PageBudget>(
        handling::PageBudget::fileNextTo(journalFile()), config.printout, [this] { return now; });
    faxPrinter = std::make_unique<fax::FaxPrinter>(filePrinter, attachmentFolder, *completion,
                                                   window, *pageBudget);
    mailPage = std::make_unique<printing::MailPage>(window, pagePrinter_, *completion,
                                                    config.mailPages, *pageBudget);
    forwarder = std::make_unique<forwarding::CopyForwarder>(config.targets, window,
                                                            attachmentFolder, *completion);
  }

  // A new unread fax from Ann, not in the Inbox.
  std::shared_ptr<FakeMailItem> fax(const std::string& identity = "fax-1") {
    auto item = std::make_shared<FakeMailItem>(identity);
    item->type_ = "IPM.Note.Fax";
    item->sender_ = std::make_shared<FakeAddressEntry>("FAX", "Ann Sender", "+4930123");
    item->subj = "Order 17";
    return item;
  }

  // A new unread mail with a sender, a subject, both times and a body of
  // several lines, not in the Inbox; it has no attachments yet.
  std::shared_ptr<FakeMailItem> mail(const std::string& identity = "mail-1") {
    auto item = std::make_shared<FakeMailItem>(identity);
    item->sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ann Example", "ann@example.com");
    item->subj = "Quarterly figures";
    item->text_ = "Dear all,\nplease find the figures attached.\n\nRegards, Ann";
    item->timeSent_ = kSent;
    item->timeReceived_ = kReceived;
    return item;
  }

  // One tick's worth of one handler on one message, which the scan has come
  // to and handed to its handlers.
  void printFax(model::MailItem& item) {
    beginTick(item, handling::MessageKind::Fax);
    faxPrinter->print(item);
  }
  void printMail(model::MailItem& item) {
    beginTick(item, handling::MessageKind::Mail);
    mailPage->print(item);
  }
  void forward(model::MailItem& item, handling::MessageKind kind) {
    beginTick(item, kind);
    forwarder->forward(*factory.session, item, kind);
  }
  // The end of that tick: the status summary as the scan leaves it.
  void endTick(const model::WaitingCopies& copies = {}) { completion->scanEnded(copies); }

  // The forward targets: the names form, as read from the settings file, or
  // entries chosen in the address book.
  void targetNames(const std::vector<std::string>& names) {
    config.targets = {.names = names, .chosen = nullptr};
  }
  std::shared_ptr<FakeRecipientCollection> chosenTargets(
      const std::vector<std::shared_ptr<FakeAddressEntry>>& entries) {
    auto list = std::make_shared<FakeRecipientCollection>();
    for (const auto& entry : entries) list->items.push_back(std::make_shared<FakeRecipient>(entry));
    config.targets = {.names = {}, .chosen = list};
    return list;
  }

  // The inbox scan over the fake session, logged on to `profile`.
  void logOn() {
    scanner = std::make_unique<messaging::InboxScan>(
        messaging::InboxScanServices{.factory = factory,
                                     .view = window,
                                     .boxes = boxes,
                                     .completion = *completion,
                                     .crashes = *crashes,
                                     .faxPrinter = *faxPrinter,
                                     .mailPrintout = *mailPage,
                                     .forwarder = *forwarder,
                                     .now = [this] { return now; }},
        config);
  }
  // An unread fax (with one attachment) or mail in the Inbox.
  FakeMailItem& deliver(const std::string& identity, bool isFax) {
    FakeMailItem& item = *inbox().add(identity);
    item.type_ = isFax ? "IPM.Note.Fax" : "IPM.Note";
    item.subj = identity;
    if (isFax) item.attachments_->add(identity + ".tif", "II*");
    return item;
  }

  FakeSession& session() { return *factory.session; }
  FakeMessageCollection& inbox() { return *factory.session->inbox_->messages_; }
  // The Outbox's messages, also once a test has taken the Outbox from the
  // session.
  FakeMessageCollection& outbox() { return *outboxFolder->messages_; }
  // The copies that were stored in the Outbox, in order.
  [[nodiscard]] std::vector<std::shared_ptr<FakeMailItem>> storedCopies() {
    std::vector<std::shared_ptr<FakeMailItem>> copies;
    for (const auto& copy : outbox().added) {
      if (copy->updates > 0) copies.push_back(copy);
    }
    return copies;
  }
  // The titles of the files the print system accepted, in order.
  [[nodiscard]] std::vector<std::string> printedTitles() const {
    std::vector<std::string> titles;
    for (const auto& job : filePrinter.jobs) titles.push_back(job.title);
    return titles;
  }

  // The attachment folder, inside the rig's cache folder.
  [[nodiscard]] std::filesystem::path cache() const { return dir / "cache"; }
  [[nodiscard]] std::filesystem::path folder() const { return cache() / "attachments"; }
  [[nodiscard]] std::filesystem::path journalFile() const { return dir / "data" / "journal"; }

  TempDir dir;
  // The time the inbox scan sees; a test moves it on by hand.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'800'000'000);
  FakeWindow window;
  FakeMessageBoxes boxes;
  FakeFilePrinter filePrinter;
  FakeLinePrinter linePrinter;
  FakeObjectFactory factory;
  std::shared_ptr<FakeFolder> outboxFolder = factory.session->outbox_;
  settings::StationConfig config;
  platform::AttachmentFolder attachmentFolder{dir / "cache" / "attachments"};
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<journal::CrashHistory> crashes;
  std::unique_ptr<handling::Completion> completion;
  std::unique_ptr<handling::PageBudget> pageBudget;
  std::unique_ptr<fax::FaxPrinter> faxPrinter;
  std::unique_ptr<printing::MailPage> mailPage;
  std::unique_ptr<forwarding::CopyForwarder> forwarder;
  std::unique_ptr<messaging::InboxScan> scanner;

 private:
  void beginTick(model::MailItem& item, handling::MessageKind kind) {
    completion->beginScan();
    completion->unreadSeen(item);
    completion->handling(item, kind);
  }

  platform::LinePrinter& pagePrinter_;
};

}  // namespace trevasse::testing
