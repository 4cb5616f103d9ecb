#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "journal/Journal.h"
#include "model/Model.h"
#include "platform/FailureLog.h"
#include "platform/FilePrinter.h"
#include "platform/StationView.h"
#include "platform/StatusSummary.h"

namespace trevasse::handling {

// How a handled message is shown in the window's type field.
enum class MessageKind { Fax, Mail };

// The two handlers a message can have switched on: printing (the fax's
// attachments, or the mail page) and forwarding (one copy stored in the
// Outbox). Printing is on while the print option is checked, forwarding while
// the forward option is checked and enabled; both are read at the moment they
// are needed.
enum class Handler { Print, Forward };

// The journal's step names. A handler's own step is recorded once the whole
// handler is done; a fax's attachments are steps of their own, below it.
std::string stepOf(Handler handler);       // "print", "forward"
std::string attachmentStep(int position);  // "attachment 1", "attachment 2", ...

// A step of a message that failed for good, as the station tells whoever
// looks after it.
struct PermanentFailure {
  std::string undone;  // what is left undone: "not printable", "not forwarded", "not readable"
  std::string reason;  // "what: which: why", the message named in it
  platform::HandledMessage fields;  // the message's sender, subject and kind, as far as known
  // The message crashed the station: it is not read again, not even to tell
  // of it, and a restart does not try it once more.
  bool setAside = false;
};

// The one place that completes a message, and the bookkeeping of the steps of
// its handling.
//
// A handler (fax printing, the mail page, forwarding) works on one message like
// this (print jobs do it through printOnce(), see PrintOnce.h):
//   - it skips every step for which done() says yes (done in this run, or
//     before a crash), and every step for which failedForGood() says yes;
//   - after each step the outside world accepted, it calls stepDone(), which
//     puts the step on disk before it returns; only then does it go on;
//   - when a step fails it calls stepFailed() and returns at once: its later
//     steps wait for the next tick, while the message's other handler goes
//     on with its own steps (a printer that is down does not hold back the
//     copy, nor a mail server the print);
//   - when all its steps are done it calls handlerDone(), which completes the
//     message once every handler switched on for it has been done.
//
// Completing a message marks it read, has the view show it, logs one line and
// drops its journal entry.
//
// A transient failure is retried at every tick and logged through the failure
// log (when new, then once an hour, and a line when the step finally
// succeeds); a permanent one is journaled, logged once, kept in the window's
// fields and in the status summary, and not tried again in this run (a
// restart tries once more). Either way the message stays unread, and the scan
// in which a step failed ends on the failure's text (scanFailure()) instead
// of "Ready"; a message whose content could not be read at all keeps its
// reason there at the end of every later scan, for as long as it stays
// unread. Every line logged about a step names its message by kind, sender
// and subject.
class Completion {
 public:
  Completion(journal::Journal& journal, platform::StationView& view,
             platform::FailureLog::Clock clock = std::chrono::system_clock::now);

  // The start of a scan: forgets the failures of the previous scan.
  void beginScan();
  // The scan came to an unread message.
  void unreadSeen(const model::MailItem& message);
  // The scan hands the message to its handlers as `kind`: what the window
  // and the log say of it should a step fail. A message its store numbered
  // anew since steps were recorded for it is known again by its content, and
  // those steps stand.
  void handling(model::MailItem& message, MessageKind kind);
  // The scan walked the whole Inbox; `copies` wait in the Outbox. Shows the
  // status summary.
  void scanEnded(const model::WaitingCopies& copies);
  // The text of the first step that failed during this scan, if one did;
  // else that of the first step still waiting for its print job; else the
  // reason of the first message the scan came to whose content could not
  // be read earlier in this run.
  [[nodiscard]] std::optional<std::string> scanFailure() const {
    if (scanFailure_) return scanFailure_;
    return scanWaiting_ ? scanWaiting_ : scanRefusal_;
  }

  [[nodiscard]] bool done(const model::MailItem& message, const std::string& step) const;
  [[nodiscard]] bool done(const model::MailItem& message, Handler handler) const;
  [[nodiscard]] bool failedForGood(const model::MailItem& message, const std::string& step) const;
  // Whether the message was completed in this scan (marked read, its journal
  // entry dropped): no handler may take it up again until the next scan.
  [[nodiscard]] bool completedInThisScan(const model::MailItem& message) const;

  // Records a step the outside world accepted. False when the record could not
  // be put on disk: that is then reported as a transient failure of the step,
  // and the handler stops as after any failure (the step itself is not
  // repeated in this run).
  // A step that follows from records on disk already (a print step whose
  // job was noted: the print system tells of the job after a crash) may
  // leave its own record to go to disk with the next one that must.
  bool stepDone(const model::MailItem& message, const std::string& step,
                journal::Journal::Durability durability = journal::Journal::Durability::OnDisk);

  // Whether the journal can note what `step` is about to have an outside
  // party take (a print job, a copy in the Outbox). When it cannot, that is
  // reported as the step's failure for now, and the step waits: the message
  // stays unread until it is done and noted.
  bool journalTakesRecords(const model::MailItem& message, const std::string& step);

  // Notes a print job made for `step` before its document goes out (see
  // platform::JobCreated): a restart that finds the step not done asks the
  // print system about the job instead of printing again. False when the
  // note could not be put on disk; that is reported as the step's failure.
  bool jobCreated(const model::MailItem& message, const std::string& step,
                  const platform::PrintJob& job);

  // The jobs noted for `step` that were not given up, oldest first: the last
  // one is the job the step now waits for.
  [[nodiscard]] std::vector<platform::PrintJob> notedJobs(const model::MailItem& message,
                                                          const std::string& step) const;
  // Gives up a noted job (its document never arrived whole, or the print
  // system lost it), so that it is no longer followed. False when that could
  // not be put on disk; that is reported as the step's failure.
  bool jobDropped(const model::MailItem& message, const std::string& step,
                  const platform::PrintJob& job);

  // Records a failed step. `reason` reads "what: which: why" and names the
  // attachment, page or copy that failed.
  void stepFailed(const model::MailItem& message, const std::string& step,
                  const std::string& reason, bool permanent);

  // Sets aside for good a message that crashed the station while it worked
  // on it: its `step` counts as failed for good, in this run and (through
  // journal::CrashHistory) after a restart, and nothing of its content is
  // read, not even to name it. The reason is logged, and told to the
  // permanent-failure hook, only when `tell` says so: once, not at every
  // start.
  void setAside(const model::MailItem& message, const std::string& step, const std::string& reason,
                bool tell);

  // Notes that the step waits for its print job (printing, or held up at the
  // printer: `hold` says where and why). It is no failure: the message's
  // other handlers go on. `text` is shown at the end of the scan unless a
  // step failed, and logged as a repeated failure when `logged` says so.
  void stepWaiting(const model::MailItem& message, const std::string& step, const std::string& text,
                   bool logged, std::optional<platform::PrinterHold> hold = std::nullopt);

  // Logs a line about one of the message's steps ("what: which: why"), with
  // the message named after its "what":
  //   print: fax from "Acme" "Order 12": letter.docx: not a printable document
  void logAbout(const model::MailItem& message, const std::string& line) const;

  // Records that the handler is done in full for the message, then completes
  // the message if every handler switched on for it has been done. Returns true
  // when the message was completed now. A failure of the mail store while
  // marking it read (model::MessagingError) propagates; the steps stay
  // journaled, so the next tick only completes it.
  bool handlerDone(model::MailItem& message, MessageKind kind, Handler handler);

  [[nodiscard]] journal::Journal& journal() { return journal_; }

  // Called once a step has failed for good and its failure is journaled and
  // logged; it must not throw.
  using PermanentFailureHook =
      std::function<void(const model::MailItem& message, const PermanentFailure& failure)>;
  void onPermanentFailure(PermanentFailureHook hook) { permanentFailureHook_ = std::move(hook); }
  // Called once for each failing step whose outage has lasted an hour (see
  // platform::FailureLog::onLongOutage).
  void onLongOutage(platform::FailureLog::LongOutageHook hook) {
    failures_.onLongOutage(std::move(hook));
  }

 private:
  [[nodiscard]] bool switchedOn(Handler handler) const;
  void complete(model::MailItem& message, MessageKind kind);
  [[nodiscard]] std::string named(const std::string& identity, const std::string& line) const;
  [[nodiscard]] platform::CountedKind countedKind(const std::string& identity) const;
  void forgetFailures(const std::string& identity);
  void knowAgainIfRenumbered(const model::MailItem& message);
  // What every step failed for good shares: it is retried no more, its
  // record goes to the journal, it counts in the summary, and a message that
  // cannot be read keeps `inView` in the status bar while it waits unread.
  void keepFailedForGood(const std::string& identity, const std::string& step,
                         const std::string& reason, const std::string& inView,
                         bool logJournalTrouble);
  // Shows the message in the fields and tells the permanent-failure hook.
  void tellFailedForGood(const model::MailItem& message, const std::string& step,
                         const std::string& namedReason, const platform::HandledMessage& shown,
                         bool setAside);
  // Notes what the message is with its first record (Journal::recordContent).
  void noteContent(const model::MailItem& message);

  journal::Journal& journal_;
  platform::StationView& view_;
  std::optional<std::string> scanFailure_;
  std::optional<std::string> scanWaiting_;
  // The messages whose content could not be read in this run, while they
  // stay unread: identity → the reason; and the reason of the first of them
  // that this scan came to.
  std::map<std::string, std::string> refusals_;
  std::optional<std::string> scanRefusal_;
  // The messages completed in this scan. Their journal entry is gone, so a
  // handler that comes after the one that completed a message would start on
  // it afresh: it is told to wait instead (completedInThisScan), and by the
  // next scan the message is read.
  std::set<std::string> completedThisScan_;
  // The last transient failure of each step still failing: (identity, step) → reason.
  std::map<std::pair<std::string, std::string>, std::string> transient_;
  // What the window shows of each message being handled, while it is.
  std::map<std::string, platform::HandledMessage> handling_;
  std::set<std::string> seenThisScan_;
  platform::FailureLog::Clock clock_;
  platform::FailureLog failures_;
  platform::StatusSummary summary_;
  PermanentFailureHook permanentFailureHook_;
};

}  // namespace trevasse::handling
