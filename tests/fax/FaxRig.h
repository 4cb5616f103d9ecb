#pragma once

// Everything a Fax object reaches, made of fakes, with the journal and the
// temporary folder in a fresh folder of their own. restart() builds the
// journal, the completion place and the Fax object anew over the same files,
// as a new run of the program would.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fax/Fax.h"
#include "forwarding/Forwarder.h"
#include "journal/Completion.h"
#include "journal/Journal.h"
#include "platform/TempFolder.h"
#include "settings/SharedState.h"
#include "support/FakeFilePrinter.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// A forwarder that stores its copy at once (recording the forward step with
// the completion place) unless told that its step fails.
class FakeForwarder : public forwarding::Forwarder {
 public:
  FakeForwarder(settings::SharedState& state, journal::Completion*& completion)
      : state_(state), completion_(completion) {}

  bool forward(journal::MessageKind kind) override {
    kinds.push_back(kind);
    model::MailItem& message = *state_.CurMessage;
    if (failure.empty()) {
      completion_->handlerDone(message, kind, journal::Handler::Forward);
    } else {
      completion_->stepFailed(message, journal::stepOf(journal::Handler::Forward), failure, false);
    }
    return result;
  }

  std::vector<journal::MessageKind> kinds;
  bool result = true;
  std::string failure;  // when set, the copy cannot be stored, for this reason

 private:
  settings::SharedState& state_;
  journal::Completion*& completion_;
};

class FaxRig {
 public:
  FaxRig() { restart(); }

  // A new run over the same journal file and temporary folder.
  void restart() {
    fax.reset();
    completion.reset();
    journal = std::make_unique<journal::Journal>(journalFile());
    (void)journal->compact();
    completion = std::make_unique<journal::Completion>(*journal, window);
    completionPointer = completion.get();
    fax = std::make_unique<fax::Fax>(
        fax::FaxServices{state, window, boxes, printer, tempFolder, *completion, forwarder});
  }

  // A new unread message, made the current one.
  FakeMailItem& message(const std::string& identity = "fax-1") {
    current = std::make_shared<FakeMailItem>(identity);
    current->type_ = "IPM.Note.Fax";
    current->sender_ = std::make_shared<FakeAddressEntry>("FAX", "Ann Sender", "+4930123");
    current->subj = "Order 17";
    state.CurMessage = current;
    return *current;
  }

  // One tick's worth of fax printing.
  bool printTick() {
    completion->beginScan();
    return fax->FPrint();
  }

  [[nodiscard]] std::filesystem::path drive() const { return dir / "drive_c"; }
  [[nodiscard]] std::filesystem::path folder() const { return drive() / "TEMP"; }
  [[nodiscard]] std::filesystem::path journalFile() const { return dir / "data" / "journal"; }

  TempDir dir;
  settings::SharedState state;
  FakeWindow window;
  FakeMessageBoxes boxes;
  FakeFilePrinter printer;
  platform::TempFolder tempFolder{dir / "drive_c"};
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<journal::Completion> completion;
  journal::Completion* completionPointer = nullptr;
  FakeForwarder forwarder{state, completionPointer};
  std::unique_ptr<fax::Fax> fax;
  std::shared_ptr<FakeMailItem> current;
};

}  // namespace trevasse::testing
