#include "handling/Completion.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/TimeText.h"

namespace trevasse::handling {

std::string stepOf(Handler handler) { return handler == Handler::Print ? "print" : "forward"; }

std::string attachmentStep(int position) { return "attachment " + std::to_string(position); }

Completion::Completion(journal::Journal& journal, platform::StationView& view)
    : journal_(journal), view_(view) {}

void Completion::beginScan() {
  scanFailure_.reset();
  scanWaiting_.reset();
  failedThisScan_.clear();
  completedThisScan_.clear();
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

bool Completion::failedInThisScan(const model::MailItem& message) const {
  const std::string identity = message.identity();
  return failedThisScan_.count(identity) > 0 || completedThisScan_.count(identity) > 0;
}

bool Completion::stepDone(const model::MailItem& message, const std::string& step,
                          journal::Journal::Durability durability) {
  const std::string identity = message.identity();
  if (journal_.done(identity, step)) return true;
  if (const base::Outcome recorded = journal_.recordDone(identity, step, durability);
      recorded.failed()) {
    stepFailed(message, step, recorded.reason(), false);
    return false;
  }
  transient_.erase({identity, step});
  return true;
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
  const std::set<std::string> steps = journal_.steps(message.identity());
  std::vector<platform::PrintJob> jobs;
  for (const std::string& noted : steps) {
    if (noted.rfind(prefix, 0) != 0) continue;
    const std::size_t blank = noted.rfind(' ');
    if (blank < prefix.size()) continue;
    if (steps.count(droppedJobPrefix(step) + noted.substr(prefix.size())) > 0) continue;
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
                             const std::string& text, bool logged) {
  if (!scanWaiting_) scanWaiting_ = text;
  auto [entry, isNew] = transient_.try_emplace({message.identity(), step}, text);
  if (isNew || entry->second != text) {
    entry->second = text;
    if (logged) platform::logLine(text);
  }
}

void Completion::stepFailed(const model::MailItem& message, const std::string& step,
                            const std::string& reason, bool permanent) {
  const std::string identity = message.identity();
  noteScanFailure(identity, reason);
  if (permanent) {
    transient_.erase({identity, step});
    platform::logLine(reason + " (not tried again until a restart)");
    if (const base::Outcome recorded = journal_.recordFailed(identity, step, reason);
        recorded.failed()) {
      platform::logLine(recorded.reason());
    }
    return;
  }
  // A failure that stays as it was is logged once, not at every tick.
  auto [entry, isNew] = transient_.try_emplace({identity, step}, reason);
  if (isNew || entry->second != reason) {
    entry->second = reason;
    platform::logLine(reason + " (tried again at the next tick)");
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

  const std::shared_ptr<model::AddressEntry> sender = message.sender();
  const std::string from = sender ? sender->name() : std::string();
  const std::string type = kind == MessageKind::Fax ? "Fax" : "Mail";
  view_.showHandled({.from = from,
                     .subject = message.subject(),
                     .received = platform::timeText(message.timeReceived()),
                     .sent = platform::timeText(message.timeSent()),
                     .type = type});

  const std::string identity = message.identity();
  platform::logLine(type + " " + identity + ": handled: from \"" + from + "\", subject \"" +
                    message.subject() + "\"");
  std::erase_if(transient_, [&](const auto& entry) { return entry.first.first == identity; });
  if (const base::Outcome forgotten = journal_.forget(identity); forgotten.failed()) {
    platform::logLine(forgotten.reason());
  }
}

void Completion::noteScanFailure(const std::string& identity, const std::string& text) {
  failedThisScan_.insert(identity);
  if (!scanFailure_) scanFailure_ = text;
}

}  // namespace trevasse::handling
