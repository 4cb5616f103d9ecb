#pragma once

// Everything the mail printout reaches, made of fakes except the journal,
// which lives in a fresh folder. The line printer is the test's choice: the
// recording fake, or the real PDF printer. restart() builds the journal, the
// completion place and the printout anew over the same journal file, as a
// new run of the program would.

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include "journal/Completion.h"
#include "journal/Journal.h"
#include "platform/LinePrinter.h"
#include "printing/MailPage.h"
#include "settings/SharedState.h"
#include "support/FakeMessageBoxes.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// 2023-11-14 22:13:20 UTC, and an hour later.
inline const model::TimePoint kSent{std::chrono::seconds(1700000000)};
inline const model::TimePoint kReceived{std::chrono::seconds(1700003600)};

class PrintoutRig {
 public:
  explicit PrintoutRig(platform::LinePrinter& printer) : printer_(printer) {
    // Times are written in local time: make that one zone for every run.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Printing on, "Proceed with all mail" on, forwarding off.
    window.options(true, true, false);
    restart();
  }

  void restart() {
    page.reset();
    completion.reset();
    journal = std::make_unique<journal::Journal>(dir / "journal");
    (void)journal->compact();
    completion = std::make_unique<journal::Completion>(*journal, window);
    page = std::make_unique<printing::MailPage>(state, window, boxes, printer_, *completion);
  }

  // A new unread mail with a sender, a subject, both times and a body of
  // several lines, made the current one; it has no attachments yet.
  FakeMailItem& mail(const std::string& identity = "mail-1") {
    current = std::make_shared<FakeMailItem>(identity);
    current->sender_ = std::make_shared<FakeAddressEntry>("SMTP", "Ann Example", "ann@example.com");
    current->subj = "Quarterly figures";
    current->text_ = "Dear all,\nplease find the figures attached.\n\nRegards, Ann";
    current->timeSent_ = kSent;
    current->timeReceived_ = kReceived;
    state.CurMessage = current;
    return *current;
  }

  // One tick's worth of the printout, as the scan calls it.
  void tick() {
    completion->beginScan();
    page->print();
  }

  TempDir dir;
  settings::SharedState state;
  FakeWindow window;
  FakeMessageBoxes boxes;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<journal::Completion> completion;
  std::unique_ptr<printing::MailPage> page;
  std::shared_ptr<FakeMailItem> current;

 private:
  platform::LinePrinter& printer_;
};

}  // namespace trevasse::testing
