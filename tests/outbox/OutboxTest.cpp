#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "OutboxRig.h"
#include "mailstore/MaildirFixture.h"
#include "mailstore/transport/OutgoingMail.h"
#include "transport/MailFixtures.h"
#include "transport/MailReader.h"

namespace trevasse::mailstore {
namespace {

using namespace std::chrono_literals;
using testing::buildCopy;
using testing::maildirFiles;
using testing::MailReader;
using testing::OutboxRig;
using testing::Target;

const Target kAnn{"ann archer", ""};
const Target kBerlinFax{"Berlin Office Fax", "FAX:FAX=+4930123456@faxgate.example"};

TEST(RetryBackoff, PassesOverOneScanThenTwiceAsManyAfterEachFailureUpToTheCap) {
  // One letter per scan start: "." the queue is tried, "-" passed over; "x"
  // marks a failure of the attempt just made, "o" a success.
  struct Case {
    const char* what;
    const char* script;
  };
  const Case cases[] = {
      {"no failure: every scan", "...."},
      {"one failure: the next scan is passed over", ".x-."},
      {"doubling", ".x-.x--.x----."},
      {"a success resets", ".x-.x--.o...."},
  };
  for (const Case& c : cases) {
    RetryBackoff backoff;
    const model::TimePoint now{};
    for (const char* step = c.script; *step != '\0'; ++step) {
      if (*step == 'x') {
        backoff.failed(now);
      } else if (*step == 'o') {
        backoff.succeeded();
      } else {
        EXPECT_EQ(backoff.due(now), *step == '.') << c.what << " at " << (step - c.script);
      }
    }
  }
}

TEST(RetryBackoff, NeverWaitsLongerThanTheCap) {
  RetryBackoff backoff(300s);
  const model::TimePoint start{};
  for (int i = 0; i < 12; ++i) backoff.failed(start);  // 2048 scans to pass over
  EXPECT_FALSE(backoff.due(start + 299s));
  EXPECT_TRUE(backoff.due(start + 300s));
}

TEST(Outbox, AStoredCopyIsADraftUntilSendAndMovesToSentOnceAccepted) {
  OutboxRig rig;
  auto copy = buildCopy(*rig.folder(), "IPM.Note", "Hello", {kAnn});
  const std::string id = copy->identity();
  EXPECT_EQ(maildirFiles(rig.outboxFolder()), std::vector<std::string>{"cur/" + id + ":2,D"});
  EXPECT_TRUE(rig.record->sends.empty());

  copy->send();
  ASSERT_EQ(rig.record->sends.size(), 1u);
  const auto& sent = rig.record->sends[0];
  EXPECT_EQ(sent.from, "fax@example.com");
  EXPECT_EQ(sent.recipients, std::vector<std::string>{"ann@example.com"});
  // The Outbox's own lines stay at home.
  EXPECT_EQ(sent.message.find("X-Trevasse-"), std::string::npos);
  EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty());
  EXPECT_EQ(maildirFiles(rig.sentFolder()), std::vector<std::string>{"cur/" + id + ":2,S"});

  // Neither a second Send nor a later scan or run sends it again.
  copy->send();
  rig.outbox().scanStarting();
  rig.run();
  EXPECT_EQ(rig.record->sends.size(), 1u);
  EXPECT_THROW(copy->save(), model::MessagingError);
}

TEST(Outbox, SendWithoutUpdateStoresTheCopyFirst) {
  OutboxRig rig;
  auto copy = rig.folder()->messages()->add();
  auto recipient = copy->recipients()->add();
  recipient->setName("Ann Archer");
  recipient->resolve();
  copy->send();
  ASSERT_EQ(rig.record->sends.size(), 1u);
  EXPECT_EQ(maildirFiles(rig.sentFolder()).size(), 1u);
}

TEST(Outbox, AFailedCopyWaitsAndGoesOutOnceUnchangedWhenTheBackOffAllows) {
  OutboxRig rig;
  rig.record->script = {testing::transientFailure()};
  auto copy = buildCopy(*rig.folder(), "IPM.Note", "Hello", {kAnn});
  try {
    copy->send();
    FAIL() << "sent";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent());
    EXPECT_STREQ(error.what(), "send: 127.0.0.1: connection refused");
  }
  EXPECT_EQ(maildirFiles(rig.outboxFolder()), std::vector<std::string>{"new/" + copy->identity()});

  rig.outbox().scanStarting();  // the very next scan is passed over
  EXPECT_EQ(rig.record->sends.size(), 1u);
  rig.outbox().scanStarting();
  ASSERT_EQ(rig.record->sends.size(), 2u);
  // The same message, Message-ID and date included.
  EXPECT_EQ(rig.record->sends[1].message, rig.record->sends[0].message);
  EXPECT_EQ(maildirFiles(rig.sentFolder()),
            std::vector<std::string>{"cur/" + copy->identity() + ":2,S"});
  rig.outbox().scanStarting();
  EXPECT_EQ(rig.record->sends.size(), 2u);
}

// What the status summary shows of the Outbox: the copies still to go and
// since when; a refused one is its message's failure, not a waiting copy.
TEST(Outbox, TellsWhichCopiesWaitAndTheTransportsFailureAndRecoveryOnce) {
  OutboxRig rig;
  EXPECT_EQ(rig.outbox().waiting(), model::WaitingCopies{});
  rig.record->script = {testing::transientFailure(), testing::transientFailure(),
                        testing::permanentFailure()};
  auto waiting = buildCopy(*rig.folder(), "IPM.Note", "one", {kAnn});
  auto refused = buildCopy(*rig.folder(), "IPM.Note", "two", {kAnn});

  ::testing::internal::CaptureStderr();
  EXPECT_THROW(waiting->send(), model::MessagingError);
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  EXPECT_THROW(refused->send(), model::MessagingError);  // fails again, the same way
  model::WaitingCopies copies = rig.outbox().waiting();
  EXPECT_EQ(copies.count, 2);
  ASSERT_TRUE(copies.since);
  EXPECT_GE(*copies.since, before);

  rig.record->script = {testing::permanentFailure()};
  for (int scan = 0; scan < 3; ++scan) rig.outbox().scanStarting();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.outbox().waiting(), model::WaitingCopies{})
      << "one went out, the other was refused for good";
  const std::string failure = "send: 127.0.0.1: connection refused (the Outbox tries again later)";
  EXPECT_EQ(log.find(failure), log.rfind(failure)) << log;
  EXPECT_NE(log.find(failure), std::string::npos) << log;
  EXPECT_NE(log.find("send: Office: the transport takes copies again after "), std::string::npos)
      << log;
}

TEST(Outbox, RepeatedFailuresPassOverMoreScansAndOneRoundStopsAtTheFirstFailure) {
  OutboxRig rig;
  rig.record->script = {testing::transientFailure(), testing::transientFailure(),
                        testing::transientFailure()};
  auto first = buildCopy(*rig.folder(), "IPM.Note", "one", {kAnn});
  auto second = buildCopy(*rig.folder(), "IPM.Note", "two", {kAnn});
  EXPECT_THROW(first->send(), model::MessagingError);   // attempt 1
  EXPECT_THROW(second->send(), model::MessagingError);  // attempt 2: two failures now
  std::vector<std::size_t> attempts;
  for (int scan = 0; scan < 4; ++scan) {
    rig.outbox().scanStarting();
    attempts.push_back(rig.record->sends.size());
  }
  // Two scans passed over; the third tries the first copy, fails, and does
  // not go on to the second; then four scans would be passed over.
  EXPECT_EQ(attempts, (std::vector<std::size_t>{2, 2, 3, 3}));
}

TEST(Outbox, APermanentRefusalIsNotRetriedInThisRunButAfterARestart) {
  OutboxRig rig;
  rig.record->script = {testing::permanentFailure()};
  auto copy = buildCopy(*rig.folder(), "IPM.Note", "Hello", {kAnn});
  try {
    copy->send();
    FAIL() << "sent";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
  }
  for (int scan = 0; scan < 5; ++scan) rig.outbox().scanStarting();
  EXPECT_EQ(rig.record->sends.size(), 1u);
  EXPECT_EQ(maildirFiles(rig.outboxFolder()).size(), 1u);

  rig.run();
  EXPECT_EQ(rig.record->sends.size(), 2u);
  EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty());
}

TEST(Outbox, ACopyStoredByARunThatEndedBeforeSendGoesOutOnceAtTheNextLogOn) {
  OutboxRig rig;
  const std::filesystem::path page = rig.dir() / "page.tif";
  testing::writeFile(page, testing::tiffWithEveryByte());
  auto orphan =
      buildCopy(*rig.folder(), "IPM.Note.Fax", "Fax", {kAnn, kBerlinFax}, {{"page.tif", page}});
  const std::string id = orphan->identity();
  // The run ends here, between Update and Send.
  rig.run();
  ASSERT_EQ(rig.record->sends.size(), 1u);
  EXPECT_EQ(maildirFiles(rig.sentFolder()), std::vector<std::string>{"cur/" + id + ":2,S"});

  // When the new run builds the same copy again (its journal had not
  // recorded the first one), that copy is the one sent already.
  auto again =
      buildCopy(*rig.folder(), "IPM.Note.Fax", "Fax", {kAnn, kBerlinFax}, {{"page.tif", page}});
  EXPECT_EQ(again->identity(), id);
  again->send();
  EXPECT_EQ(rig.record->sends.size(), 1u);
  EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty());

  // Only once: another copy of the same content is a copy of its own.
  auto third =
      buildCopy(*rig.folder(), "IPM.Note.Fax", "Fax", {kAnn, kBerlinFax}, {{"page.tif", page}});
  EXPECT_NE(third->identity(), id);
  third->send();
  EXPECT_EQ(rig.record->sends.size(), 2u);
}

TEST(Outbox, AnAdoptedDraftIsTakenOnlyForARebuildOfItsOwnSourcesCopy) {
  OutboxRig rig;
  const auto daily = [&rig](const std::string& source) {
    return buildCopy(*rig.folder(), "IPM.Note", "Backup OK", {kAnn}, {}, "All volumes saved.",
                     source);
  };
  // A copy of one day's report, stored by a run that ended before Send; its
  // journal had already recorded the copy, so nothing builds it again.
  const std::string monday = daily("1700000000.M1P1Q1.host")->identity();
  rig.run();
  ASSERT_EQ(rig.record->sends.size(), 1u);

  // The next day's report reads the same, word for word, and is still a copy
  // of its own: it goes out.
  auto tuesday = daily("1700086400.M2P2Q2.host");
  EXPECT_NE(tuesday->identity(), monday);
  tuesday->send();
  ASSERT_EQ(rig.record->sends.size(), 2u);
  EXPECT_NE(rig.record->sends[1].message.find("All volumes saved."), std::string::npos);
  // The source is the Outbox's own business and does not go out.
  EXPECT_EQ(rig.record->sends[1].message.find("1700086400"), std::string::npos);

  // A copy rebuilt after a restart from the same source is the one sent
  // already, not a second one.
  const std::string wednesdaySource = "1700172800.M3P3Q3.host";
  const std::string wednesday = daily(wednesdaySource)->identity();
  EXPECT_EQ(
      readStoredCopy(testing::readFile(rig.outboxFolder() / "cur" / (wednesday + ":2,D"))).copyOf,
      wednesdaySource);
  rig.run();
  ASSERT_EQ(rig.record->sends.size(), 3u);
  auto rebuilt = daily(wednesdaySource);
  EXPECT_EQ(rebuilt->identity(), wednesday);
  rebuilt->send();
  EXPECT_EQ(rig.record->sends.size(), 3u);
  EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty());
}

TEST(Outbox, ARestartSendsTheQueueWithItsWholeEnvelopeAndFinishesMovesToSent) {
  OutboxRig rig;
  rig.record->script = {testing::transientFailure()};
  auto copy = rig.folder()->messages()->add();
  for (const auto& [name, type] : {std::pair{"Ann Archer", 1}, std::pair{"Berlin Office Fax", 3}}) {
    auto recipient = copy->recipients()->add();
    recipient->setName(name);
    recipient->setType(type);
    recipient->resolve();
  }
  EXPECT_THROW(copy->send(), model::MessagingError);
  // A copy accepted by a run that ended before it reached Sent.
  testing::writeFile(rig.outboxFolder() / "cur" / "1700000000.M1P1Q1.host:2,S",
                     testing::kPlainMessage);

  rig.run();
  ASSERT_EQ(rig.record->sends.size(), 2u);
  const std::vector<std::string> envelope = {"ann@example.com", "FAX=+4930123456@faxgate.example"};
  EXPECT_EQ(rig.record->sends[1].recipients, envelope);
  // The Bcc recipient is in the envelope only.
  EXPECT_EQ(rig.record->sends[1].message.find("faxgate"), std::string::npos);
  EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty());
  std::vector<std::string> sent = {"cur/" + copy->identity() + ":2,S",
                                   "cur/1700000000.M1P1Q1.host:2,S"};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(maildirFiles(rig.sentFolder()), sent);
}

// The count of waiting copies is the queue that is sent: a file under a
// name with Maildir flags is no copy of ours and neither; what another
// program adds to the queue or takes from it counts from the next round.
TEST(Outbox, WhatCountsAsWaitingIsWhatTheQueueSends) {
  OutboxRig rig;
  const std::filesystem::path queue = rig.outboxFolder() / "new";
  const auto writtenAt = [&](const std::string& name, std::time_t seconds) {
    testing::writeFile(queue / name, testing::kPlainMessage);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (queue / name).c_str(), times, 0), 0);
  };
  writtenAt("1700000001.M1P1Q1.host", 1700000100);  // left by a run that ended
  writtenAt("1700000002.M1P1Q1.host:2,S", 1700000000);
  rig.record->script = {testing::transientFailure(), testing::transientFailure()};

  ::testing::internal::CaptureStderr();
  rig.run();
  ASSERT_EQ(rig.record->sends.size(), 1u);
  model::WaitingCopies copies = rig.outbox().waiting();
  EXPECT_EQ(copies.count, 1);
  EXPECT_EQ(copies.since, std::chrono::system_clock::from_time_t(1700000100));

  std::filesystem::remove(queue / "1700000001.M1P1Q1.host");
  writtenAt("1700000003.M1P1Q1.host", 1700000300);
  for (int scan = 0; scan < 4 && rig.record->sends.size() < 2; ++scan) rig.outbox().scanStarting();
  ASSERT_EQ(rig.record->sends.size(), 2u);
  copies = rig.outbox().waiting();
  EXPECT_EQ(copies.count, 1);
  EXPECT_EQ(copies.since, std::chrono::system_clock::from_time_t(1700000300));

  for (int scan = 0; scan < 4 && rig.record->sends.size() < 3; ++scan) rig.outbox().scanStarting();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.record->sends.size(), 3u);
  EXPECT_EQ(rig.outbox().waiting(), model::WaitingCopies{});
  EXPECT_EQ(maildirFiles(rig.outboxFolder()),
            std::vector<std::string>{"new/1700000002.M1P1Q1.host:2,S"});
  rig.outbox().scanStarting();
  EXPECT_EQ(rig.record->sends.size(), 3u) << "a file of another program is never sent";
}

TEST(OutgoingMail, RecipientsGoOutAsTheirInternetAddresses) {
  struct Case {
    std::string name;
    std::string address;   // written, not resolved
    std::string expected;  // empty: refused for good
  };
  const Case cases[] = {
      {"Ann", "SMTP:ann@example.com", "ann@example.com"},
      {"Berlin", "FAX:FAX=+4930123456@faxgate.example", "FAX=+4930123456@faxgate.example"},
      {"Berlin", "FAX:+4930123456@faxgate.example", "FAX=+4930123456@faxgate.example"},
      {"Berlin", "fax:+4930123456", ""},         // a fax address needs its gateway
      {"Exchange", "EX:/o=Example/cn=Ann", ""},  // no type that Internet mail knows
      {"Nobody", "", ""},                        // neither written nor resolved
      {"Option", "SMTP:-oQ/tmp/x@example.com", ""},
  };
  for (const Case& c : cases) {
    OutboxRig rig;
    auto copy = rig.folder()->messages()->add();
    auto recipient = copy->recipients()->add();
    recipient->setName(c.name);
    recipient->setAddress(c.address);
    if (c.expected.empty()) {
      try {
        copy->save();
        ADD_FAILURE() << c.address << ": stored";
      } catch (const model::MessagingError& error) {
        EXPECT_TRUE(error.permanent()) << c.address;
      }
      EXPECT_TRUE(maildirFiles(rig.outboxFolder()).empty()) << c.address;
    } else {
      copy->send();
      ASSERT_EQ(rig.record->sends.size(), 1u) << c.address;
      EXPECT_EQ(rig.record->sends[0].recipients, std::vector<std::string>{c.expected});
      MailReader reader(rig.record->sends[0].message);
      EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_TO),
                (std::vector<MailReader::Address>{{c.name, c.expected}}));
    }
  }
}

TEST(OutgoingMail, TheCopyCarriesItsClassLoopMarkAndMessageId) {
  struct Case {
    std::string type;
    std::string context;  // Message-Context
  };
  for (const Case& c :
       {Case{"IPM.Note", ""}, Case{"IPM.Document.FaxView.Document", "fax-message"}}) {
    OutboxRig rig;
    auto copy = buildCopy(*rig.folder(), c.type, "Subject", {kAnn}, {}, "Body text\n");
    copy->send();
    MailReader reader(rig.record->sends.at(0).message);
    EXPECT_EQ(reader.header("X-Message-Class"), c.type);
    EXPECT_EQ(reader.header("Message-Context"), c.context);
    EXPECT_EQ(reader.header("X-Loop"), "fax@example.com");
    EXPECT_NE(reader.messageId().find("@example.com"), std::string::npos) << reader.messageId();
    EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_FROM),
              (std::vector<MailReader::Address>{{"Fax station", "fax@example.com"}}));
    EXPECT_EQ(reader.bodyText(), "Body text\n");
    EXPECT_TRUE(copy->carriesLoopMark("<FAX@example.com>"));
  }
}

TEST(OutgoingMail, AnAttachmentHoldsTheFileAsItWasWhenReadTypedByItsContent) {
  OutboxRig rig;
  const std::filesystem::path file = rig.dir() / "scan.txt";
  testing::writeFile(file, testing::smallPdf());
  auto copy = buildCopy(*rig.folder(), "IPM.Note", "Scan", {kAnn}, {{"scan.txt", file}});
  testing::writeFile(file, "written over after ReadFromFile\n");
  copy->send();
  MailReader reader(rig.record->sends.at(0).message);
  ASSERT_EQ(reader.attachments().size(), 1u);
  EXPECT_EQ(reader.attachments()[0]->content, testing::smallPdf());
  EXPECT_EQ(reader.attachments()[0]->contentType, "application/pdf");

  auto missing = rig.folder()->messages()->add()->attachments()->add();
  EXPECT_THROW(missing->readFromFile((rig.dir() / "gone.pdf").string()), model::MessagingError);
}

TEST(OutgoingMail, WithoutAFromAddressNothingIsStored) {
  testing::TempDir dir;
  auto context = std::make_shared<OutboxContext>();
  auto record = std::make_shared<testing::FakeTransport::Record>();
  context->outbox = std::make_shared<Outbox>("Office", dir / "Outbox", dir / "Sent",
                                             std::make_unique<testing::FakeTransport>(record),
                                             [] { return model::TimePoint(); });
  context->book = std::make_shared<const AddressBook>(std::filesystem::path());
  auto copy = OutboxFolder(context).messages()->add();
  copy->recipients()->add()->setAddress("SMTP:ann@example.com");
  EXPECT_THROW(copy->save(), model::MessagingError);
  EXPECT_TRUE(maildirFiles(dir / "Outbox").empty());
}

// Copies in Sent go once they are older than the days to keep: at log-on,
// and then at the first scan of each new day. Only the Maildir's own files
// count; links, folders and tmp/ stay.
// A file in Sent last written `days` before `start`.
void writeCopyDaysBefore(const std::filesystem::path& path, model::TimePoint start, double days) {
  testing::writeFile(path, "Subject: a copy\n\n");
  const auto when = start - std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::duration<double, std::ratio<86400>>(days));
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                             {std::chrono::system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Outbox, SentCopiesOlderThanTheDaysToKeepAreRemovedAtLogOnAndOnceADay) {
  testing::TempDir dir;
  const model::TimePoint start = std::chrono::system_clock::now();
  model::TimePoint now = start;
  const auto writtenDaysAgo = [&](const std::filesystem::path& path, double days) {
    writeCopyDaysBefore(path, start, days);
  };
  const std::filesystem::path sent = dir / "Sent";
  writtenDaysAgo(sent / "cur" / "1.old:2,S", 31);
  writtenDaysAgo(sent / "new" / "2.old", 45);
  writtenDaysAgo(sent / "cur" / "3.young:2,S", 29.5);
  writtenDaysAgo(sent / "tmp" / "4.staged", 90);
  writtenDaysAgo(dir / "elsewhere", 90);
  std::filesystem::create_symlink(dir / "elsewhere", sent / "cur" / "5.link:2,S");
  std::filesystem::create_directories(sent / "cur" / "6.folder");

  const auto makeOutbox = [&](int sentDays) {
    auto record = std::make_shared<testing::FakeTransport::Record>();
    return std::make_unique<Outbox>(
        "Office", dir / "Outbox", sent, std::make_unique<testing::FakeTransport>(record),
        [&] { return now; }, sentDays);
  };
  // 0 keeps every copy.
  makeOutbox(0)->logOn();
  EXPECT_EQ(maildirFiles(sent).size(), 5U);

  const std::unique_ptr<Outbox> outbox = makeOutbox(30);
  outbox->logOn();
  EXPECT_EQ(maildirFiles(sent),
            (std::vector<std::string>{"cur/3.young:2,S", "cur/5.link:2,S", "cur/6.folder"}));
  EXPECT_TRUE(std::filesystem::exists(sent / "tmp" / "4.staged"));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere")) << "a link's target is not touched";

  // Half a day on, the young copy is 30 days old, but Sent was cleaned today.
  now = start + 12h;
  outbox->scanStarting();
  EXPECT_TRUE(std::filesystem::exists(sent / "cur" / "3.young:2,S"));
  // A day after the log-on the next scan cleans Sent again.
  now = start + 24h;
  outbox->scanStarting();
  EXPECT_FALSE(std::filesystem::exists(sent / "cur" / "3.young:2,S"));
  EXPECT_EQ(maildirFiles(sent).size(), 2U);
}

// The whole way through a session, with local delivery as the transport.
TEST(OutboxSession, DeliversIntoTheLocalMaildirAndKeepsTheCopyInSent) {
  testing::MaildirFixture maildir;
  testing::writeFile(maildir.dir() / "contacts.vcf", testing::kOutboxContacts);
  maildir.writeProfiles(
      "[Profiles]\nDefault=Local\n[Local]\nStore=maildir:" + maildir.root().string() +
      "\nTransport=maildir:~/Delivered\nFrom=Fax station <fax@example.com>\n"
      "AddressBook=~/contacts.vcf\n");
  testing::FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  auto copy = buildCopy(*session->outbox(), "IPM.Note", "Local", {kAnn, kBerlinFax});
  copy->send();

  const auto delivered = maildirFiles(maildir.dir() / "Delivered");
  ASSERT_EQ(delivered.size(), 1u);
  MailReader reader(testing::readFile(maildir.dir() / "Delivered" / delivered[0]));
  EXPECT_EQ(reader.subject(), "Local");
  EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_TO).size(), 2u);
  const auto home = maildir.dir() / ".local/share/trevasse";
  EXPECT_TRUE(maildirFiles(home / "Outbox").empty());
  EXPECT_EQ(maildirFiles(home / "Sent"),
            std::vector<std::string>{"cur/" + copy->identity() + ":2,S"});

  session->logoff();
  EXPECT_FALSE(session->outbox());
  EXPECT_THROW(copy->send(), model::MessagingError);
}

TEST(OutboxSession, TheLogOnCleansSentAsTheProfilesSentDaysSay) {
  testing::MaildirFixture maildir;
  const std::filesystem::path sent = maildir.dir() / "Sent";
  const model::TimePoint now = std::chrono::system_clock::now();
  writeCopyDaysBefore(sent / "cur" / "1.old:2,S", now, 3);
  writeCopyDaysBefore(sent / "cur" / "2.new:2,S", now, 0.5);
  maildir.writeProfiles(
      "[Profiles]\nDefault=Local\n[Local]\nStore=maildir:" + maildir.root().string() +
      "\nTransport=maildir:~/Delivered\nSent=maildir:" + sent.string() + "\nSentDays=2\n");
  testing::FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  EXPECT_EQ(maildirFiles(sent), std::vector<std::string>{"cur/2.new:2,S"});
  session->logoff();
}

TEST(OutboxSession, RefusesAnOutboxThatIsNoLocalFolderAndAForeignTransportPasswordFile) {
  struct Case {
    std::string what;
    std::string extra;
  };
  const Case cases[] = {
      {"Outbox over IMAP",
       "Transport=smtp://fax@127.0.0.1:25\nOutbox=imap://fax@127.0.0.1/Outbox\n"},
      {"Sent without a path", "Transport=smtp://fax@127.0.0.1:25\nSent=maildir:\n"},
      {"unknown transport", "Transport=uucp:host!fax\n"},
      {"transport password readable by others",
       "Transport=smtp://fax@127.0.0.1:25\nTransportPasswordFile=~/smtp.secret\n"},
  };
  for (const Case& c : cases) {
    testing::MaildirFixture maildir;
    testing::writeFile(maildir.dir() / "smtp.secret", "s3cret\n");
    ::chmod((maildir.dir() / "smtp.secret").c_str(), 0644);
    maildir.writeProfiles("[Profiles]\nDefault=Local\n[Local]\nStore=maildir:" +
                          maildir.root().string() + "\n" + c.extra);
    testing::FakeAddressPicker picker;
    auto session = MailstoreFactory(maildir.settings(), picker).createObject("Mapi.Session");
    try {
      session->logon();
      ADD_FAILURE() << c.what << ": logged on";
    } catch (const model::MessagingError& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(session->outbox()) << c.what;
  }
}

}  // namespace
}  // namespace trevasse::mailstore
