#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

#include "MaildirFixture.h"
#include "mailstore/Items.h"
#include "mailstore/MailParser.h"
#include "mailstore/MaildirStore.h"

namespace trevasse::mailstore {
namespace {

using testing::FakeAddressPicker;
using testing::MaildirFixture;

const std::string kPlain = "From: a@example.com\nSubject: hello\n\nbody\n";

TEST(MaildirNames, FlagsAreOnlyWhatFollowsTheInfoMarker) {
  struct Case {
    std::string name, unique, flags;
  };
  const Case cases[] = {
      {"1700000000.M1P2.host", "1700000000.M1P2.host", ""},
      {"1700000000.M1P2.host:2,FS", "1700000000.M1P2.host", "FS"},
      {"1700000000.M1P2.host,S=1234:2,", "1700000000.M1P2.host,S=1234", ""},
      // Dashes and colons inside the unique name belong to it.
      {"17-00:x.host-a:2,R", "17-00:x.host-a", "R"},
  };
  for (const Case& c : cases) {
    const MaildirName split = splitMaildirName(c.name);
    EXPECT_EQ(split.unique, c.unique) << c.name;
    EXPECT_EQ(split.flags, c.flags) << c.name;
  }
}

TEST(MaildirNames, SeenIsAddedInOrderAndEveryOtherFlagKept) {
  struct Case {
    std::string name;
    bool seen;
    std::string expected;
  };
  const Case cases[] = {
      {"u1", true, "u1:2,S"},
      {"u1:2,", true, "u1:2,S"},
      {"u1:2,FR", true, "u1:2,FRS"},
      {"u1:2,FTa", true, "u1:2,FSTa"},  // lower-case (keyword) flags sort after
      {"u1:2,S", true, "u1:2,S"},
      {"u1:2,FRST", false, "u1:2,FRT"},
      {"u1:2,S", false, "u1:2,"},
  };
  for (const Case& c : cases) EXPECT_EQ(maildirNameWithSeen(c.name, c.seen), c.expected) << c.name;
}

TEST(MaildirStore, RefusesAFolderThatIsNoMaildir) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "new");
  EXPECT_THROW(MaildirStore(dir.path()), model::MessagingError);
}

TEST(MaildirWalk, DeliveryOrderAndFlagsComeFromTheNamesAlone) {
  MaildirFixture maildir;
  // Dangling links stand in for the messages: the walk would fail on any of
  // them if it opened or stat'ed a message file.
  struct File {
    std::string path;
    bool unread;
  };
  const File files[] = {
      {"cur/1700000002.M5P1.host:2,S", false},
      {"new/1700000001.M999999P1.host", true},
      {"cur/1700000001.M20P1.host:2,FR", true},
      {"new/1700000010.M1P1.host", true},
      {"cur/1699999999.M1P1.host:2,RS", false},
      {"cur/1700000003.M1P1.host", true},  // no info part yet: unread
  };
  for (const File& file : files) {
    std::filesystem::create_symlink("/nonexistent/message", maildir.root() / file.path);
  }
  testing::writeFile(maildir.root() / "cur" / ".hidden", "not a message");

  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  std::vector<std::pair<std::string, bool>> seen;
  std::vector<long long> received;
  for (const auto& item : testing::walk(*session)) {
    seen.emplace_back(item->identity(), item->unread());
    received.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                           item->timeReceived()->time_since_epoch())
                           .count());
  }
  // The Inbox holds the unread messages only: the scan looks at no others.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"1700000001.M20P1.host", true},
      {"1700000001.M999999P1.host", true},
      {"1700000003.M1P1.host", true},
      {"1700000010.M1P1.host", true},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(received[0], 1700000001000020LL);
  EXPECT_EQ(received[1], 1700000001999999LL);

  // A store that lists everything reads the flags from the names as well.
  MaildirStore store(maildir.root());
  std::vector<std::pair<std::string, bool>> listed;
  for (const StoreEntry& entry : store.list()) listed.emplace_back(entry.identity, entry.unread);
  const std::vector<std::pair<std::string, bool>> everything = {
      {"1699999999.M1P1.host", false},     {"1700000001.M20P1.host", true},
      {"1700000001.M999999P1.host", true}, {"1700000002.M5P1.host", false},
      {"1700000003.M1P1.host", true},      {"1700000010.M1P1.host", true},
  };
  EXPECT_EQ(listed, everything);
}

// A listing reads a folder again only when it may have changed; whatever
// another program did since must still show.
TEST(MaildirWalk, EveryChangeByAnotherProgramShowsAtTheNextListing) {
  MaildirFixture maildir;
  const auto ageFolders = [&] {
    // As if the folders had last changed long ago, past the time granularity.
    const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* sub : {"new", "cur"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (maildir.root() / sub).c_str(), old, 0), 0);
    }
  };
  maildir.deliver("1700000001.M1P1.host", kPlain);
  maildir.deliver("1700000002.M1P1.host", kPlain);
  ageFolders();
  MaildirStore store(maildir.root(), MaildirStore::Listing::UnreadOnly);
  const auto identities = [&] {
    std::vector<std::string> names;
    for (const StoreEntry& entry : store.list()) names.push_back(entry.identity);
    return names;
  };
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"1700000001.M1P1.host", "1700000002.M1P1.host"}));
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"1700000001.M1P1.host", "1700000002.M1P1.host"}))
      << "an unchanged folder lists the same";

  maildir.deliver("1700000003.M1P1.host", kPlain);
  EXPECT_EQ(identities().size(), 3U) << "a delivery moves the folder's time";

  ageFolders();
  (void)identities();
  std::filesystem::rename(maildir.root() / "new" / "1700000001.M1P1.host",
                          maildir.root() / "cur" / "1700000001.M1P1.host:2,S");
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"1700000002.M1P1.host", "1700000003.M1P1.host"}))
      << "a message another program marked read is no longer listed";

  // Our own marking read is seen too.
  ASSERT_TRUE(store.storeSeen("1700000002.M1P1.host", true));
  EXPECT_EQ(identities(), std::vector<std::string>{"1700000003.M1P1.host"});
}

// Our own marking read follows the move in the kept listing of the folders
// it touched: from new/ both, within cur/ cur/ alone. A folder another
// program changed before the marking is still read again.
TEST(MaildirWalk, OurMarkingReadKeepsEveryOtherChangeVisible) {
  struct Case {
    bool inCur;  // where the message we mark read lies
    const char* foreignFolder;
  };
  const Case cases[] = {{true, "new"}, {true, "cur"}, {false, "new"}, {false, "cur"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inCur ? "cur/" : "new/") + " marked, delivery into " +
                 c.foreignFolder);
    MaildirFixture maildir;
    maildir.deliver("1700000001.M1P1.host", kPlain, c.inCur);
    maildir.deliver("1700000002.M1P1.host", kPlain, !c.inCur);
    const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* sub : {"new", "cur"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (maildir.root() / sub).c_str(), old, 0), 0);
    }
    MaildirStore store(maildir.root(), MaildirStore::Listing::UnreadOnly);
    ASSERT_EQ(store.list().size(), 2U);
    maildir.deliver("1700000003.M1P1.host", kPlain, std::string(c.foreignFolder) == "cur");
    // Long ago as well, so only the changed state tells of the delivery.
    const timespec later[2] = {{1600000100, 0}, {1600000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (maildir.root() / c.foreignFolder).c_str(), later, 0), 0);
    ASSERT_TRUE(store.storeSeen("1700000001.M1P1.host", true));
    std::vector<std::string> names;
    for (const StoreEntry& entry : store.list()) names.push_back(entry.identity);
    EXPECT_EQ(names, (std::vector<std::string>{"1700000002.M1P1.host", "1700000003.M1P1.host"}));
    EXPECT_TRUE(std::filesystem::exists(maildir.root() / "cur" / "1700000001.M1P1.host:2,S"));
  }
}

// The scan asks listingReady() first; whether a reading ended within its
// patience or only later (told by the notifier), the listing that follows
// shows every change: a delivery, another program's marking read, our own.
TEST(MaildirWalk, AListingReadBehindTheCallerShowsEveryChange) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  maildir.deliver("1700000002.M1P1.host", kPlain, true);
  // Read messages that the listing has to read past.
  for (int i = 0; i < 2000; ++i) {
    maildir.deliver("1600000000.M" + std::to_string(i) + "P1.host:2,S", kPlain, true);
  }
  // Every folder is read on the store's worker thread, however small.
  MaildirStore store(maildir.root(), MaildirStore::Listing::UnreadOnly, 0);
  ASSERT_GE(store.arrivalNotifier(), 0);
  const auto identities = [&] {
    for (int waits = 0; !store.listingReady(); ++waits) {
      pollfd ready{.fd = store.arrivalNotifier(), .events = POLLIN, .revents = 0};
      EXPECT_EQ(::poll(&ready, 1, 10000), 1) << "a reading not waited for is told of";
      store.arrivalsSeen();
      if (waits > 10) ADD_FAILURE() << "the listing never became ready";
    }
    std::vector<std::string> names;
    for (const StoreEntry& entry : store.list()) names.push_back(entry.identity);
    return names;
  };
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"1700000001.M1P1.host", "1700000002.M1P1.host"}));

  maildir.deliver("1700000003.M1P1.host", kPlain);
  EXPECT_EQ(identities().size(), 3U) << "a delivery";

  std::filesystem::rename(maildir.root() / "cur" / "1700000002.M1P1.host",
                          maildir.root() / "cur" / "1700000002.M1P1.host:2,S");
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"1700000001.M1P1.host", "1700000003.M1P1.host"}))
      << "another program's marking read";

  ASSERT_TRUE(store.storeSeen("1700000001.M1P1.host", true));
  EXPECT_EQ(identities(), std::vector<std::string>{"1700000003.M1P1.host"}) << "our own";
  EXPECT_TRUE(std::filesystem::exists(maildir.root() / "cur" / "1700000001.M1P1.host:2,S"));
}

TEST(MaildirWalk, AMessageSeenInBothFoldersIsListedOnce) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  maildir.deliver("1700000001.M1P1.host:2,S", kPlain, true);
  MaildirStore store(maildir.root());
  const auto entries = store.list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].unread);
}

TEST(MaildirWalk, MarkingReadRenamesTheFileAndKeepsTheOtherFlags) {
  struct Case {
    std::string delivered;  // "new/NAME" or "cur/NAME"
    bool unread;            // what the handler sets
    std::string expected;
  };
  const Case cases[] = {
      {"new/1700000001.M1P1.host", false, "cur/1700000001.M1P1.host:2,S"},
      {"cur/1700000001.M1P1.host:2,FR", false, "cur/1700000001.M1P1.host:2,FRS"},
      {"cur/1700000001.M1P1.host:2,Tab", false, "cur/1700000001.M1P1.host:2,STab"},
      {"new/1700000001.M1P1.host", true, "new/1700000001.M1P1.host"},  // nothing to store
  };
  for (const Case& c : cases) {
    MaildirFixture maildir;
    const bool intoCur = c.delivered.starts_with("cur/");
    maildir.deliver(c.delivered.substr(4), kPlain, intoCur);
    FakeAddressPicker picker;
    auto session = testing::logOn(maildir, picker);
    auto items = testing::walk(*session);
    ASSERT_EQ(items.size(), 1u);
    items[0]->setUnread(c.unread);
    items[0]->save();
    EXPECT_EQ(maildir.files(), std::vector<std::string>{c.expected}) << c.delivered;
    // The Inbox lists unread messages only: one marked read is gone from it.
    EXPECT_EQ(testing::walk(*session).size(), c.unread ? 1U : 0U) << c.delivered;
  }

  // Marking a read message unread again keeps its other flags too.
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host:2,RS", kPlain, true);
  MaildirStore store(maildir.root());
  ASSERT_EQ(store.list().size(), 1U);
  ASSERT_TRUE(store.storeSeen("1700000001.M1P1.host", false));
  EXPECT_EQ(maildir.files(), std::vector<std::string>{"cur/1700000001.M1P1.host:2,R"});
  EXPECT_TRUE(store.list().at(0).unread);
}

TEST(MaildirWalk, AFileRenamedByAnotherProgramIsFoundAgain) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  auto items = testing::walk(*session);
  ASSERT_EQ(items.size(), 1u);
  // Another client looks at the message and flags it meanwhile.
  std::filesystem::rename(maildir.root() / "new/1700000001.M1P1.host",
                          maildir.root() / "cur/1700000001.M1P1.host:2,F");
  EXPECT_EQ(items[0]->subject(), "hello");
  items[0]->setUnread(false);
  items[0]->save();
  EXPECT_EQ(maildir.files(), std::vector<std::string>{"cur/1700000001.M1P1.host:2,FS"});
}

TEST(MaildirWalk, AMessageDeliveredDuringAWalkComesWithTheNextWalk) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  maildir.deliver("1700000002.M1P1.host", kPlain);
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  auto messages = session->inbox()->messages();
  auto first = messages->first();
  ASSERT_TRUE(first);
  maildir.deliver("1700000003.M1P1.host", kPlain);
  maildir.deliver("1600000000.M1P1.host", kPlain);  // an old date must not confuse the walk either
  auto second = messages->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity(), "1700000002.M1P1.host");
  EXPECT_EQ(second->subject(), "hello");
  EXPECT_FALSE(messages->next());

  std::vector<std::string> next;
  for (const auto& item : testing::walk(*session)) next.push_back(item->identity());
  EXPECT_EQ(next, (std::vector<std::string>{"1600000000.M1P1.host", "1700000001.M1P1.host",
                                            "1700000002.M1P1.host", "1700000003.M1P1.host"}));
}

TEST(MaildirWalk, AMessageThatVanishedAfterTheListingDoesNotStopTheWalk) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  maildir.deliver("1700000002.M1P1.host", "Subject: second\n\nbody\n");
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  auto messages = session->inbox()->messages();
  auto gone = messages->first();
  ASSERT_TRUE(gone);
  std::filesystem::remove(maildir.root() / "new/1700000001.M1P1.host");

  EXPECT_TRUE(gone->unread());  // known from the listing
  EXPECT_THROW((void)gone->subject(), model::MessagingError);
  gone->setUnread(false);
  EXPECT_NO_THROW(gone->save());  // nothing left to mark

  auto next = messages->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->subject(), "second");
  EXPECT_EQ(maildir.files(), std::vector<std::string>{"new/1700000002.M1P1.host"});
}

TEST(MaildirWalk, ContentIsReadOnceAndKeptByIdentity) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", kPlain);
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  EXPECT_EQ(testing::walk(*session)[0]->subject(), "hello");
  // The next walk's object for the same message answers from the cache.
  std::filesystem::remove(maildir.root() / "new/1700000001.M1P1.host");
  maildir.deliver("1700000001.M1P1.host", "Subject: changed\n\n");
  EXPECT_EQ(testing::walk(*session)[0]->subject(), "hello");
}

// Entries that are there but cannot be read as a message; root may open any
// file, so each is one that fails for every user.
struct UnreadableCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  const char* why;
};

std::ostream& operator<<(std::ostream& out, const UnreadableCase& c) { return out << c.name; }

class UnreadableMessage : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableMessage, IsRefusedForGoodAndTheNextMessageIsRead) {
  MaildirFixture maildir;
  GetParam().make(maildir.root() / "new/1700000001.M1P1.host");
  maildir.deliver("1700000002.M1P1.host", kPlain);
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  auto items = testing::walk(*session);
  ASSERT_EQ(items.size(), 2U);

  try {
    (void)items[0]->subject();
    ADD_FAILURE() << "no error";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent()) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().why), std::string::npos) << error.what();
  }
  EXPECT_EQ(items[1]->subject(), "hello");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableMessage,
    ::testing::Values(
        UnreadableCase{
            "AFolder",
            [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
            "mailstore: 1700000001.M1P1.host: not a regular file"},
        // Opening a FIFO for reading would wait for a writer that never comes.
        UnreadableCase{
            "AFifo",
            [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            "mailstore: 1700000001.M1P1.host: not a regular file"},
        // Sparse: it takes no room on the disk, and is never read into memory.
        UnreadableCase{
            "OverTheSizeLimit",
            [](const std::filesystem::path& path) {
              { std::ofstream create(path); }
              ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxMessageBytes) + 1), 0);
            },
            "mailstore: 1700000001.M1P1.host: larger than the 256 MiB limit for a message"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace trevasse::mailstore

namespace trevasse::mailstore {
namespace {

// A handled message leaves the cache whole: its weight no longer counts
// against the budget, so it cannot push out a message still to be handled.
TEST(ContentCache, AnErasedMessageNoLongerCountsAgainstTheBudget) {
  const auto parsed = [](const std::string& subject) {
    return std::make_shared<const ParsedMessage>(
        parseMessage("From: a@example.com\r\nSubject: " + subject + "\r\n\r\nbody\r\n"));
  };
  const auto first = parsed("first");
  ContentCache cache(2 * first->weight() + 1, 100);
  cache.insert("first", first);
  cache.erase("first");
  EXPECT_EQ(cache.find("first"), nullptr);

  cache.insert("second", parsed("secnd"));
  cache.insert("third", parsed("third"));
  EXPECT_NE(cache.find("second"), nullptr);
  EXPECT_NE(cache.find("third"), nullptr);
  cache.erase("nothing such");  // erasing what is not there changes nothing
  EXPECT_NE(cache.find("second"), nullptr);
}

// A message counts the bytes that its attachments are decoded from against
// the budget, once for all of them: two such messages fit a budget of three
// times one message, and not one of one and a half.
TEST(ContentCache, AMessageCountsTheBytesItsAttachmentsKeepOnce) {
  const std::string content(100 * 1024, 'x');
  std::string message =
      "From: a@example.com\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    message += "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"" +
               std::string(name) + "\"\n\n" + content + "\n";
  }
  message += "--b--\n";
  const auto parsed = [&message] {
    return std::make_shared<const ParsedMessage>(
        parseMessage(std::make_shared<const std::string>(message)));
  };
  ASSERT_EQ(parsed()->attachments.size(), 3u);

  ContentCache roomy(3 * message.size(), 100);
  roomy.insert("first", parsed());
  roomy.insert("second", parsed());
  EXPECT_NE(roomy.find("first"), nullptr) << "counted once for all three attachments";

  ContentCache tight(message.size() * 3 / 2, 100);
  tight.insert("first", parsed());
  tight.insert("second", parsed());
  EXPECT_EQ(tight.find("first"), nullptr) << "the bytes the attachments keep count";
  EXPECT_NE(tight.find("second"), nullptr);
}

}  // namespace
}  // namespace trevasse::mailstore
