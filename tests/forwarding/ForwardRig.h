#pragma once

// Everything the forwarder reaches, made of fakes, with the journal and the
// temporary folder in a fresh folder of their own. restart() builds the
// journal, the completion place and the forwarder anew over the same files,
// as a new run of the program would.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/CopyForwarder.h"
#include "journal/Completion.h"
#include "journal/Journal.h"
#include "platform/TempFolder.h"
#include "settings/SharedState.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::testing {

class ForwardRig {
 public:
  // Forwarding on and printing off, so forwarding alone completes a message.
  ForwardRig() {
    window.options(false, true, true);
    state.MapiSession = session;
    restart();
  }

  void restart() {
    forwarder.reset();
    completion.reset();
    journal = std::make_unique<journal::Journal>(dir / "data" / "journal");
    (void)journal->compact();
    completion = std::make_unique<journal::Completion>(*journal, window);
    forwarder =
        std::make_unique<forwarding::CopyForwarder>(state, window, boxes, tempFolder, *completion);
  }

  // A new unread message, made the current one.
  FakeMailItem& message(const std::string& identity = "message-1") {
    current = std::make_shared<FakeMailItem>(identity);
    current->sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ann Sender", "ann@example.com");
    current->subj = "Order 17";
    state.CurMessage = current;
    return *current;
  }

  // The names form of the target list, as read from the settings file.
  void names(const std::vector<std::string>& targets) {
    state.TargetNames = {""};
    state.TargetNames.insert(state.TargetNames.end(), targets.begin(), targets.end());
    state.TargetCount = static_cast<std::int16_t>(targets.size());
  }

  // The address-book form: entries as the address book gives them.
  std::shared_ptr<FakeRecipientCollection> chosen(
      const std::vector<std::shared_ptr<FakeAddressEntry>>& entries) {
    auto list = std::make_shared<FakeRecipientCollection>();
    for (const auto& entry : entries) list->items.push_back(std::make_shared<FakeRecipient>(entry));
    state.ForwardList = list;
    state.TargetCount = 0;
    return list;
  }

  // One tick's worth of forwarding.
  bool tick(journal::MessageKind kind) {
    completion->beginScan();
    return forwarder->forward(kind);
  }

  // The Outbox's messages, also once a test has taken the Outbox from the
  // session.
  FakeMessageCollection& outbox() { return *outboxFolder->messages_; }
  // The copies that were stored in the Outbox.
  [[nodiscard]] std::vector<std::shared_ptr<FakeMailItem>> stored() {
    std::vector<std::shared_ptr<FakeMailItem>> copies;
    for (const auto& copy : outbox().added) {
      if (copy->updates > 0) copies.push_back(copy);
    }
    return copies;
  }
  [[nodiscard]] std::filesystem::path folder() const { return dir / "drive_c" / "TEMP"; }

  TempDir dir;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeFolder> outboxFolder = session->outbox_;
  settings::SharedState state;
  FakeWindow window;
  FakeMessageBoxes boxes;
  platform::TempFolder tempFolder{dir / "drive_c"};
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<journal::Completion> completion;
  std::unique_ptr<forwarding::CopyForwarder> forwarder;
  std::shared_ptr<FakeMailItem> current;
};

}  // namespace trevasse::testing
