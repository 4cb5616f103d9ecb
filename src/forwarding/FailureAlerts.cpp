#include "forwarding/FailureAlerts.h"

#include <algorithm>
#include <utility>

#include "model/MessagingError.h"
#include "platform/FailureLog.h"
#include "platform/Log.h"
#include "platform/TimeText.h"

namespace trevasse::forwarding {
namespace {

// A profile "North" gives "Trevasse North: ", and an empty one "Trevasse: ", without a double
// space.
std::string subjectHead(const model::Session& session) {
  const std::string profile = session.profileName();
  return profile.empty() ? "Trevasse: " : "Trevasse " + profile + ": ";
}

// "a fax could not be printed", from the kind and what was left undone.
std::string whatFailed(const handling::PermanentFailure& failure) {
  const std::string kind = failure.fields.type == "Fax"    ? "a fax"
                           : failure.fields.type == "Mail" ? "a mail"
                                                           : "a message";
  // This verb stays for any undone text other than the three below, so type "Mail" with an
  // unlisted text gives "a mail could not be handled".
  std::string verb = "handled";
  if (failure.undone == "not printable") verb = "printed";
  if (failure.undone == "not forwarded") verb = "forwarded";
  if (failure.undone == "not readable") verb = "read";
  return kind + " could not be " + verb;
}

// The same words opening a sentence: "A fax could not be printed".
std::string sentenceStart(std::string what) {
  if (!what.empty() && what[0] >= 'a' && what[0] <= 'z')
    what[0] = static_cast<char>(what[0] - 'a' + 'A');
  return what;
}

}  // namespace

void FailureAlerts::permanentFailure(model::Session& session, const model::MailItem& message,
                                     const handling::PermanentFailure& failure) {
  if (session.alertAddress().empty()) return;
  const std::string identity = message.identity();
  const std::string step = alertStep(failure.undone);
  if (completion_.journal().done(identity, step)) return;
  if (std::any_of(waiting_.begin(), waiting_.end(), [&](const Alert& alert) {
        return alert.identity == identity && alert.step == step;
      })) {
    return;
  }
  // A message set aside crashed the station: nothing of it is read again,
  // its mark neither.
  try {
    const std::string station = session.stationAddress();
    if (!failure.setAside && !station.empty() && message.carriesLoopMark(station)) {
      platform::logLine("alert: " + identity + ": the station's own mail: no alert about it");
      return;
    }
  } catch (const model::MessagingError&) {
    // A message that cannot be read carries no mark that can be seen; it is
    // nobody's copy as far as the station can tell.
  }
  // A message set aside is not read again, not even for its digest; one
  // whose content cannot be read has none.
  std::string content;
  if (!failure.setAside) {
    try {
      content = message.contentDigest();
    } catch (const model::MessagingError&) {
      // Its content cannot be read: it is known by its identity alone.
    }
  }
  const std::string what = whatFailed(failure);
  std::string text = sentenceStart(what) + "; the station leaves it unread in the mailbox.\n\n";
  text += "From: " + failure.fields.from + "\n";
  text += "Subject: " + failure.fields.subject + "\n";
  if (!failure.fields.received.empty()) text += "Received: " + failure.fields.received + "\n";
  text += "Reason: " + failure.reason + "\n\n";
  text += failure.setAside ? "It does not read the message again, not even after a restart.\n"
                           : "It tries the message once more when it is restarted.\n";
  storeOrKeep(session, {.subject = subjectHead(session) + what,
                        .text = std::move(text),
                        .about = identity + " " + step,
                        .identity = identity,
                        .step = step,
                        .content = std::move(content)});
}

void FailureAlerts::longOutage(model::Session& session, const std::string& line,
                               std::chrono::system_clock::time_point began) {
  if (session.alertAddress().empty()) return;
  // Told about an hour into the outage: the date shows when it began the day before.
  const std::string since =
      platform::clockText(began, began + std::chrono::hours(1), platform::ClockPrecision::Seconds);
  std::string text = "Since " + since + " the station has been failing:\n\n" + line + "\n\n";
  text +=
      "It keeps trying by itself. This is the one mail about this outage; the log says "
      "when it ended.\n";
  storeOrKeep(session, {.subject = subjectHead(session) + "failing since " + since,
                        .text = std::move(text),
                        .about = "outage " + since + " " + platform::failureHead(line),
                        .identity = std::nullopt,
                        .step = {},
                        .content = {}});
}

void FailureAlerts::retry(model::Session& session) {
  if (waiting_.empty() || session.alertAddress().empty()) return;
  // The queue is emptied before the loop because storeOrKeep() appends to waiting_ while it runs.
  // Of three alerts where only the second fails again, waiting_ ends up holding just that one.
  std::vector<Alert> alerts = std::exchange(waiting_, {});
  for (Alert& alert : alerts) storeOrKeep(session, std::move(alert));
}

void FailureAlerts::storeOrKeep(model::Session& session, Alert alert) {
  if (!store(session, alert)) waiting_.push_back(std::move(alert));
}

bool FailureAlerts::store(model::Session& session, const Alert& alert) {
  const std::string to = session.alertAddress();
  std::shared_ptr<model::MailItem> message;
  try {
    const std::shared_ptr<model::Folder> outbox = session.outbox();
    const std::shared_ptr<model::MessageCollection> messages =
        outbox ? outbox->messages() : nullptr;
    message = messages ? messages->add() : nullptr;
    if (!message) throw model::MessagingError("no Outbox to store it in");
    message->setSubject(alert.subject);
    message->setText(alert.text);
    // The alert stored again after a crash takes the place of the one the
    // crash left in the Outbox, rather than going out a second time.
    message->setCopyOf(alert.about);
    const std::shared_ptr<model::RecipientCollection> recipients = message->recipients();
    const std::shared_ptr<model::Recipient> recipient = recipients ? recipients->add() : nullptr;
    if (!recipient) throw model::MessagingError("no recipient can be added");
    recipient->setName(to);
    recipient->setAddress("SMTP:" + to);
    recipient->setType(model::kPrimaryRecipient);
    message->save();
  } catch (const model::MessagingError& error) {
    failures_.failed("alert " + to, "alert: " + to + ": \"" + alert.subject +
                                        "\": not stored yet: " + error.what() +
                                        " (tried again at the next scan)");
    return false;
  }
  failures_.recovered("alert " + to, "alert: " + to + ": stored again");
  if (alert.identity) {
    journal::Journal& journal = completion_.journal();
    // Written with the note, which puts it on disk.
    if (!alert.content.empty() && !journal.knowsContent(*alert.identity)) {
      (void)journal.recordContent(*alert.identity, alert.content);
    }
    if (const base::Outcome noted = journal.recordDone(*alert.identity, alert.step);
        noted.failed()) {
      platform::logLine("alert: " + to + ": " + noted.reason());
    }
  }
  std::string outcome = "sent";
  try {
    message->send();
  } catch (const model::MessagingError& error) {
    outcome = std::string("stored; sending failed, the Outbox sends it again: ") + error.what();
  }
  platform::logLine("alert: " + to + ": \"" + alert.subject + "\": " + outcome);
  return true;
}

}  // namespace trevasse::forwarding
