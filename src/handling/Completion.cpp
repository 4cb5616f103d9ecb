#include "handling/Completion.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/TextUtil.h"
#include "platform/TimeText.h"

namespace trevasse::handling {
namespace {

// A sender or subject longer than this is cut in the log: the line must name
// the message, not carry it.
constexpr std::size_t kNamedCharacters = 60;

std::string quotedCut(const std::string& text) {
  const std::string_view kept = platform::firstCharacters(text, kNamedCharacters);
  return "\"" + std::string(kept) + (kept.size() < text.size() ? "…" : "") + "\"";
}

// Where a step of a message fails, for the failure log.
std::string placeOf(const std::string& identity, const std::string& step) {
  return identity + " " + step;
}

// The scan's step for reading a message's content.
constexpr const char* kReadStep = "read";

// What a step failed for good leaves undone, in the summary's words.
std::string undoneBy(const std::string& step) {
  if (step == stepOf(Handler::Forward) || step.starts_with(stepOf(Handler::Forward) + " "))
    return "not forwarded";
  if (step == kReadStep) return "not readable";
  return "not printable";
}

std::string typeOf(MessageKind kind) { return kind == MessageKind::Fax ? "Fax" : "Mail"; }

platform::HandledMessage fieldsOf(model::MailItem& message, MessageKind kind) {
  const std::shared_ptr<model::AddressEntry> sender = message.sender();
  return {.from = sender ? sender->name() : std::string(),
          .subject = message.subject(),
          .received = platform::timeText(message.timeReceived()),
          .sent = platform::timeText(message.timeSent(), message.timeSentAsWritten()),
          .type = typeOf(kind)};
}

// What the fields can show of a message whose content could not be read,
// without reading it again: the time it was received, which the store knows
// from its listing, and `type`. Its sender, subject and time sent are in the
// content that failed.
platform::HandledMessage listedFieldsOf(const model::MailItem& message, std::string type) {
  std::optional<model::TimePoint> received;
  try {
    received = message.timeReceived();
  } catch (const model::MessagingError&) {
    // A store that cannot tell even that leaves the field empty; this runs
    // on the way out of a failure and must not fail itself.
  }
  return {.received = platform::timeText(received), .type = std::move(type)};
}

}  // namespace

std::string stepOf(Handler handler) { return handler == Handler::Print ? "print" : "forward"; }

std::string attachmentStep(int position) { return "attachment " + std::to_string(position); }

Completion::Completion(journal::Journal& journal, platform::StationView& view,
                       platform::FailureLog::Clock clock)
    : journal_(journal),
      view_(view),
      clock_(clock),
      failures_(std::move(clock)),
      summary_(view.summary()) {}

void Completion::beginScan() {
  scanFailure_.reset();
  scanWaiting_.reset();
  scanRefusal_.reset();
  completedThisScan_.clear();
  seenThisScan_.clear();
  summary_.beginScan();
}

void Completion::unreadSeen(const model::MailItem& message) {
  const std::string identity = message.identity();
  summary_.seen(identity);
  if (const auto refused = refusals_.find(identity); refused != refusals_.end()) {
    seenThisScan_.insert(identity);
    if (!scanRefusal_) scanRefusal_ = refused->second;
  }
  // Only messages something is kept for need to be known as still there (a
  // long-lived Inbox holds many unread mails that are no faxes).
  const auto kept = transient_.lower_bound({identity, std::string()});
  const bool hasTransient = kept != transient_.end() && kept->first.first == identity;
  if (handling_.contains(identity) || hasTransient) seenThisScan_.insert(identity);
}

void Completion::handling(model::MailItem& message, MessageKind kind) {
  const std::string identity = message.identity();
  seenThisScan_.insert(identity);
  if (handling_.contains(identity)) return;
  knowAgainIfRenumbered(message);
  try {
    handling_.emplace(identity, fieldsOf(message, kind));
  } catch (const model::MessagingError&) {
    // A message whose headers cannot be read is shown by its kind and what
    // its listing tells; its handler meets the same failure and reports it.
    handling_.emplace(identity, listedFieldsOf(message, typeOf(kind)));
  }
}

namespace {

// The message's digest, or nothing when its content cannot be read now (its
// handler meets the same failure and reports it).
std::string digestOf(const model::MailItem& message) {
  try {
    return message.contentDigest();
  } catch (const model::MessagingError&) {
    return {};
  }
}

}  // namespace

void Completion::knowAgainIfRenumbered(const model::MailItem& message) {
  const std::string identity = message.identity();
  if (journal_.knowsContent(identity) || !journal_.steps(identity).empty()) return;
  const std::string digest = digestOf(message);
  if (digest.empty()) return;
  const std::optional<std::string> earlier = journal_.pendingWithContent(digest, identity);
  if (!earlier) return;
  platform::logLine("journal: " + identity + ": the same message as " + *earlier +
                    ", which its store numbered anew: what was done for it stands");
  if (const base::Outcome moved = journal_.recordMoved(*earlier, identity); moved.failed()) {
    platform::logLine(moved.reason());
  }
}

void Completion::noteContent(const model::MailItem& message) {
  const std::string identity = message.identity();
  if (journal_.knowsContent(identity)) return;
  const std::string digest = digestOf(message);
  // Lost with the disk, it is written again with the next record.
  if (!digest.empty()) (void)journal_.recordContent(identity, digest);
}

void Completion::scanEnded(const model::WaitingCopies& copies) {
  // A message that is no longer unread (someone read it, or removed it) is
  // no longer this station's to handle. One pass over each map: a large
  // Inbox that was read elsewhere must not cost a pass per message.
  for (auto entry = transient_.begin(); entry != transient_.end();) {
    const auto& [identity, step] = entry->first;
    if (seenThisScan_.contains(identity)) {
      ++entry;
      continue;
    }
    failures_.forget(placeOf(identity, step));
    entry = transient_.erase(entry);
  }
  std::erase_if(handling_, [&](const auto& entry) { return !seenThisScan_.contains(entry.first); });
  std::erase_if(refusals_, [&](const auto& entry) { return !seenThisScan_.contains(entry.first); });
  summary_.checkCompleted(clock_(), copies.count, copies.since);
}

std::string Completion::named(const std::string& identity, const std::string& line) const {
  const auto fields = handling_.find(identity);
  std::string name;
  if (fields == handling_.end()) {
    name = "message " + identity;
  } else {
    const platform::HandledMessage& shown = fields->second;
    name = (shown.type == "Fax" ? "fax" : "mail") + std::string(" from ") + quotedCut(shown.from) +
           " " + quotedCut(shown.subject);
  }
  const std::size_t colon = line.find(": ");
  // A text without its "what" is named in front.
  if (colon == std::string::npos || line.find(' ') < colon) return name + ": " + line;
  return line.substr(0, colon + 2) + name + ": " + line.substr(colon + 2);
}

void Completion::logAbout(const model::MailItem& message, const std::string& line) const {
  platform::logLine(named(message.identity(), line));
}

platform::CountedKind Completion::countedKind(const std::string& identity) const {
  const auto fields = handling_.find(identity);
  if (fields == handling_.end()) return platform::CountedKind::Message;
  return fields->second.type == "Fax" ? platform::CountedKind::Fax : platform::CountedKind::Mail;
}

void Completion::forgetFailures(const std::string& identity) {
  // A message's steps lie next to each other in the map, from its empty step
  // name on.
  auto entry = transient_.lower_bound({identity, std::string()});
  while (entry != transient_.end() && entry->first.first == identity) {
    failures_.forget(placeOf(identity, entry->first.second));
    entry = transient_.erase(entry);
  }
}

bool Completion::done(const model::MailItem& message, const std::string& step) const {
  return journal_.done(message.identity(), step);
}

bool Completion::done(const model::MailItem& message, Handler handler) const {
  return done(message, stepOf(handler));
}

bool Completion::failedForGood(const model::MailItem& message, const std::string& step) const {
  return journal_.failed(message.identity(), step);
}

bool Completion::completedInThisScan(const model::MailItem& message) const {
  return completedThisScan_.count(message.identity()) > 0;
}

bool Completion::stepDone(const model::MailItem& message, const std::string& step,
                          journal::Journal::Durability durability) {
  const std::string identity = message.identity();
  if (journal_.done(identity, step)) return true;
  noteContent(message);
  if (const base::Outcome recorded = journal_.recordDone(identity, step, durability);
      recorded.failed()) {
    stepFailed(message, step, recorded.reason(), false);
    return false;
  }
  if (const auto failing = transient_.find({identity, step}); failing != transient_.end()) {
    failures_.recovered(placeOf(identity, step),
                        named(identity, platform::failureHead(failing->second)) + ": succeeded");
    transient_.erase(failing);
  }
  return true;
}

bool Completion::journalTakesRecords(const model::MailItem& message, const std::string& step) {
  const base::Outcome takes = journal_.takesRecords();
  if (takes.ok()) return true;
  stepFailed(message, step, takes.reason() + "; nothing goes out until it takes records", false);
  return false;
}

namespace {

// A noted job is a step of its own: "<step> job <queue> <number>"; one given
// up is noted once more as "<step> dropped job <queue> <number>".
std::string jobStepPrefix(const std::string& step) { return step + " job "; }
std::string droppedJobPrefix(const std::string& step) { return step + " dropped job "; }

}  // namespace

bool Completion::jobCreated(const model::MailItem& message, const std::string& step,
                            const platform::PrintJob& job) {
  return stepDone(message, jobStepPrefix(step) + job.queue + " " + std::to_string(job.jobId));
}

std::vector<platform::PrintJob> Completion::notedJobs(const model::MailItem& message,
                                                      const std::string& step) const {
  const std::string prefix = jobStepPrefix(step);
  const std::string identity = message.identity();
  std::vector<platform::PrintJob> jobs;
  for (const std::string& noted : journal_.steps(identity, prefix)) {
    const std::size_t blank = noted.rfind(' ');
    if (blank < prefix.size()) continue;
    if (journal_.done(identity, droppedJobPrefix(step) + noted.substr(prefix.size()))) continue;
    jobs.push_back(
        {noted.substr(prefix.size(), blank - prefix.size()), std::atoi(noted.c_str() + blank + 1)});
  }
  // The scheduler numbers its jobs in the order it makes them.
  std::sort(jobs.begin(), jobs.end(), [](const platform::PrintJob& a, const platform::PrintJob& b) {
    return a.jobId < b.jobId;
  });
  return jobs;
}

bool Completion::jobDropped(const model::MailItem& message, const std::string& step,
                            const platform::PrintJob& job) {
  return stepDone(message, droppedJobPrefix(step) + job.queue + " " + std::to_string(job.jobId));
}

void Completion::stepWaiting(const model::MailItem& message, const std::string& step,
                             const std::string& text, bool logged,
                             std::optional<platform::PrinterHold> hold) {
  const std::string identity = message.identity();
  if (!scanWaiting_) scanWaiting_ = text;
  if (hold) {
    hold->kind = countedKind(identity);
    summary_.held(identity, std::move(*hold));
  }
  if (!logged) return;
  seenThisScan_.insert(identity);
  transient_[{identity, step}] = text;
  failures_.failed(placeOf(identity, step), named(identity, text));
}

void Completion::stepFailed(const model::MailItem& message, const std::string& step,
                            const std::string& reason, bool permanent) {
  const std::string identity = message.identity();
  // The scan ends on the text of its first failure, be it for good or not.
  if (!scanFailure_) scanFailure_ = reason;
  if (permanent) {
    platform::logLine(named(identity, reason) + " (not tried again until a restart)");
    keepFailedForGood(identity, step, reason, reason, true);
    // The person at the station sees which message it is, not the one
    // handled before it. One refused before its kind was told is a message.
    const auto fields = handling_.find(identity);
    tellFailedForGood(
        message, step, named(identity, reason),
        fields != handling_.end() ? fields->second : listedFieldsOf(message, "Message"), false);
    return;
  }
  seenThisScan_.insert(identity);
  transient_[{identity, step}] = reason;
  failures_.failed(placeOf(identity, step),
                   named(identity, reason) + " (tried again at the next tick)");
}

void Completion::setAside(const model::MailItem& message, const std::string& step,
                          const std::string& reason, bool tell) {
  const std::string identity = message.identity();
  const std::string namedReason = named(identity, reason);
  keepFailedForGood(identity, step, reason, namedReason, tell);
  if (!tell) return;
  if (!scanFailure_) scanFailure_ = namedReason;
  platform::logLine(namedReason);
  tellFailedForGood(message, step, namedReason, listedFieldsOf(message, "Message"), true);
}

void Completion::keepFailedForGood(const std::string& identity, const std::string& step,
                                   const std::string& reason, const std::string& inView,
                                   bool logJournalTrouble) {
  transient_.erase({identity, step});
  failures_.forget(placeOf(identity, step));
  if (const base::Outcome recorded = journal_.recordFailed(identity, step, reason);
      recorded.failed() && logJournalTrouble) {
    platform::logLine(named(identity, recorded.reason()));
  }
  summary_.failedForGood(identity, {.kind = countedKind(identity), .what = undoneBy(step)});
  if (step == kReadStep) {
    // Its reason stays in view at the end of the later scans too, for as
    // long as the message waits unread for a person to see to it.
    seenThisScan_.insert(identity);
    refusals_.try_emplace(identity, inView);
  }
}

void Completion::tellFailedForGood(const model::MailItem& message, const std::string& step,
                                   const std::string& namedReason,
                                   const platform::HandledMessage& shown, bool setAside) {
  view_.showHandled(shown);
  if (permanentFailureHook_) {
    permanentFailureHook_(
        message,
        {.undone = undoneBy(step), .reason = namedReason, .fields = shown, .setAside = setAside});
  }
}

bool Completion::handlerDone(model::MailItem& message, MessageKind kind, Handler handler) {
  if (completedThisScan_.count(message.identity()) > 0) return false;
  // Printing is done once each of its steps is, and each of those is on disk
  // or follows from a noted job; a forwarded copy sits in the Outbox, which
  // only its own record on disk keeps from being stored twice.
  const auto durability = handler == Handler::Print ? journal::Journal::Durability::WithNextOnDisk
                                                    : journal::Journal::Durability::OnDisk;
  if (!stepDone(message, stepOf(handler), durability)) return false;
  for (const Handler other : {Handler::Print, Handler::Forward}) {
    if (other != handler && switchedOn(other) && !done(message, other)) return false;
  }
  complete(message, kind);
  return true;
}

bool Completion::switchedOn(Handler handler) const {
  if (handler == Handler::Print) return view_.printOption().checked();
  const bool checked = view_.forwardOption().checked();
  const bool enabled = view_.forwardOption().enabled();
  return checked && enabled;
}

void Completion::complete(model::MailItem& message, MessageKind kind) {
  message.setUnread(false);
  message.save();
  completedThisScan_.insert(message.identity());

  const platform::HandledMessage fields = fieldsOf(message, kind);
  view_.showHandled(fields);

  const std::string identity = message.identity();
  platform::logLine(fields.type + " " + identity + ": handled: from \"" + fields.from +
                    "\", subject \"" + fields.subject + "\"");
  forgetFailures(identity);
  handling_.erase(identity);
  summary_.settled(identity);
  if (const base::Outcome forgotten = journal_.forget(identity); forgotten.failed()) {
    platform::logLine(named(identity, forgotten.reason()));
  }
}

}  // namespace trevasse::handling
