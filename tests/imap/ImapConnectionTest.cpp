#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ImapTestSupport.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {
namespace {

using std::chrono::system_clock;

std::string mail(const std::string& subject, const std::string& body = "Hello.\r\n") {
  return "From: Ann <ann@example.com>\r\nTo: fax@example.com\r\nSubject: " + subject + "\r\n\r\n" +
         body;
}

system_clock::time_point at(long seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

class PlainImap : public ::testing::Test {
 protected:
  void SetUp() override { isolateEnvironment(dir_.path()); }

  ImapConnection connect(const std::string& password = "secret") {
    return ImapConnection(optionsFor(plainUrl(server_), password));
  }

  testing::TempDir dir_;
  testing::DovecotServer server_{dir_ / "dovecot"};
};

TEST_F(PlainImap, ListsTheUnreadMessagesWithUidAndDeliveryTime) {
  server_.deliver(mail("first"), "", at(1700000000));
  server_.deliver(mail("second"), "S", at(1700003600));
  server_.deliver(mail("third"), "", at(1700007200));
  ImapConnection imap = connect();

  FolderListing listing = imap.listMessages();
  EXPECT_NE(listing.uidValidity, 0U);
  EXPECT_EQ(listing.uidValidity, imap.uidValidity());
  ASSERT_EQ(listing.messages.size(), 2U);
  EXPECT_LT(listing.messages[0].uid, listing.messages[1].uid);
  std::vector<long> times;
  for (const MessageSummary& m : listing.messages) {
    EXPECT_FALSE(m.seen);
    times.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(m.internalDate.time_since_epoch())
            .count());
  }
  EXPECT_EQ(times, (std::vector<long>{1700000000, 1700007200}));
}

TEST_F(PlainImap, SeesNewMailAtTheNextWalkAndAnEmptyFolderAsEmpty) {
  ImapConnection imap = connect();
  EXPECT_TRUE(imap.listMessages().messages.empty());
  server_.deliver(mail("late"));
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);
  EXPECT_FALSE(listing.messages[0].seen);
}

TEST_F(PlainImap, ALaterListingSeesWhatAnotherProgramChanged) {
  // Dovecot offers CONDSTORE, so a listing may skip its search when nothing
  // changed; whatever another program does in between must still show.
  server_.deliver(mail("one"));
  server_.deliver(mail("two"));
  ImapConnection imap = connect();
  ASSERT_EQ(imap.listMessages().messages.size(), 2U);
  ASSERT_EQ(imap.listMessages().messages.size(), 2U);

  const auto doveadm = [this](const std::string& verb, const std::string& uid) {
    testing::ProgramResult done =
        testing::runProgram({"/usr/bin/doveadm", "-c", server_.configFile().string(), "flags", verb,
                             "-u", server_.user(), "\\Seen", "mailbox", "INBOX", "uid", uid});
    ASSERT_EQ(done.status, 0) << done.output;
  };
  doveadm("add", "1");
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);
  EXPECT_EQ(listing.messages[0].uid, 2U);

  doveadm("remove", "1");
  EXPECT_EQ(imap.listMessages().messages.size(), 2U);

  server_.deliver(mail("three"));
  EXPECT_EQ(imap.listMessages().messages.size(), 3U);
  server_.expunge(2);
  listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 2U);
  EXPECT_EQ(listing.messages[0].uid, 1U);
  EXPECT_EQ(listing.messages[1].uid, 3U);
}

TEST_F(PlainImap, MarkingReadStoresSeenOnTheServerAndBack) {
  server_.deliver(mail("to be read"));
  server_.deliver(mail("left alone"));
  ImapConnection imap = connect();
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 2U);
  std::uint32_t uid = listing.messages[0].uid;
  std::uint32_t other = listing.messages[1].uid;

  EXPECT_TRUE(imap.setSeen(listing.uidValidity, uid, true));
  auto flags = server_.flagsByUid();
  EXPECT_NE(flags[uid].find("\\Seen"), std::string::npos) << flags[uid];
  EXPECT_EQ(flags[other].find("\\Seen"), std::string::npos) << flags[other];
  // A read message leaves the listing, and comes back once unread again.
  FolderListing after = imap.listMessages();
  ASSERT_EQ(after.messages.size(), 1U);
  EXPECT_EQ(after.messages[0].uid, other);

  EXPECT_TRUE(imap.setSeen(listing.uidValidity, uid, false));
  flags = server_.flagsByUid();
  EXPECT_EQ(flags[uid].find("\\Seen"), std::string::npos) << flags[uid];
  EXPECT_EQ(imap.listMessages().messages.size(), 2U);
}

TEST_F(PlainImap, ReadsTheRawBytesWithoutMarkingTheMessageRead) {
  // 8-bit text and a long line, as a sender's mail program may well write.
  std::string raw = mail(
      "Gr\xC3\xBC\xC3\x9F"
      "e",
      "Zeile eins\r\n" + std::string(3000, 'x') + "\r\n\r\nEnde.\r\n");
  server_.deliver(raw);
  ImapConnection imap = connect();
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);
  std::uint32_t uid = listing.messages[0].uid;

  std::optional<std::string> fetched = imap.fetchRaw(listing.uidValidity, uid);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(*fetched, raw);
  EXPECT_EQ(server_.flagsByUid()[uid].find("\\Seen"), std::string::npos);
  EXPECT_FALSE(imap.listMessages().messages[0].seen);
}

TEST_F(PlainImap, AnUnknownUidAnOldUidValidityOrAnExpungedMessageFindsNothing) {
  server_.deliver(mail("kept"));
  server_.deliver(mail("removed"));
  ImapConnection imap = connect();
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 2U);
  std::uint32_t kept = listing.messages[0].uid;
  std::uint32_t removed = listing.messages[1].uid;
  std::uint32_t validity = listing.uidValidity;

  EXPECT_FALSE(imap.fetchRaw(validity, removed + 1).has_value());
  EXPECT_FALSE(imap.setSeen(validity, removed + 1, true));
  EXPECT_FALSE(imap.fetchRaw(validity + 1, kept).has_value());
  EXPECT_FALSE(imap.setSeen(validity + 1, kept, true));
  EXPECT_EQ(server_.flagsByUid()[kept].find("\\Seen"), std::string::npos);

  // Another program removes a message; the session learns of it at its next
  // command, the walk of the next tick, and the old UID then names nothing.
  server_.expunge(removed);
  EXPECT_EQ(imap.listMessages().messages.size(), 1U);
  EXPECT_FALSE(imap.fetchRaw(validity, removed).has_value());
  EXPECT_FALSE(imap.setSeen(validity, removed, true));
  EXPECT_TRUE(imap.setSeen(validity, kept, true));
}

TEST_F(PlainImap, AWrongPasswordIsRefusedClearlyAndNeverShownAndTheNextLogInReadsItAgain) {
  ImapOptions options = optionsFor(plainUrl(server_), "");
  std::string password = "Falsch-123";
  int reads = 0;
  options.password = [&] {
    ++reads;
    return password;
  };
  ImapConnection imap(std::move(options));
  try {
    imap.open();
    FAIL() << "logged in";
  } catch (const model::LogonRefused& error) {
    std::string text = error.what();
    EXPECT_TRUE(error.permanent());
    EXPECT_EQ(
        text.rfind("imap: fax@127.0.0.1:" + std::to_string(server_.imapPort()) + ": log-in refused",
                   0),
        0U)
        << text;
    EXPECT_EQ(text.find("Falsch-123"), std::string::npos) << text;
  }
  EXPECT_FALSE(imap.isOpen());

  // The password file was mended: the same connection takes the new
  // password at its next log-in, as it does on every reconnection.
  password = "secret";
  imap.open();
  EXPECT_TRUE(imap.isOpen());
  EXPECT_EQ(reads, 2);
}

TEST_F(PlainImap, AMissingFolderIsAnError) {
  ImapConnection imap(optionsFor(plainUrl(server_, "127.0.0.1", "Nowhere"), "secret"));
  try {
    imap.listMessages();
    FAIL() << "selected";
  } catch (const model::MessagingError& error) {
    EXPECT_NE(std::string(error.what()).find("SELECT Nowhere"), std::string::npos) << error.what();
  }
}

TEST_F(PlainImap, PlainIsRefusedForAHostNameEvenIfItIsLocal) {
  // "localhost" reaches the same server, but only a literal loopback address
  // may be spoken to without TLS.
  ImapConnection imap(optionsFor(plainUrl(server_, "localhost"), "secret"));
  try {
    imap.open();
    FAIL() << "logged in without TLS";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
    EXPECT_NE(std::string(error.what()).find("offers no STARTTLS"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(testing::readFile(dir_ / "dovecot" / "dovecot.log").find("Login: user=<fax>"),
            std::string::npos);
}

TEST_F(PlainImap, AServerThatWentAwayFailsTheCallAndIsReachedAgainAfterItsReturn) {
  server_.deliver(mail("survivor"));
  ImapConnection imap = connect();
  FolderListing before = imap.listMessages();
  ASSERT_EQ(before.messages.size(), 1U);

  server_.stop();
  EXPECT_THROW(imap.listMessages(), model::MessagingError);
  EXPECT_FALSE(imap.isOpen());
  EXPECT_THROW(imap.setSeen(before.uidValidity, before.messages[0].uid, true),
               model::MessagingError);

  server_.start();
  FolderListing after = imap.listMessages();
  EXPECT_EQ(after.uidValidity, before.uidValidity);
  ASSERT_EQ(after.messages.size(), 1U);
  EXPECT_TRUE(imap.setSeen(after.uidValidity, after.messages[0].uid, true));
  EXPECT_NE(server_.flagsByUid()[after.messages[0].uid].find("\\Seen"), std::string::npos);
}

TEST_F(PlainImap, AConnectionThatWentStaleBetweenCallsIsOpenedAgainQuietly) {
  server_.deliver(mail("still here"));
  ImapConnection imap = connect();
  FolderListing before = imap.listMessages();
  ASSERT_EQ(before.messages.size(), 1U);

  // Restarted while the component was idle: the open connection is dead,
  // but the server is back, so the call succeeds on a new one.
  server_.stop();
  server_.start();
  std::optional<std::string> raw = imap.fetchRaw(before.uidValidity, before.messages[0].uid);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, mail("still here"));
}

// The PID of the Dovecot process that serves the one open IMAP session: the
// "imap" process in the process group of the server's master.
pid_t imapProcessOf(const std::filesystem::path& serverFolder) {
  const std::string group = testing::readFile(serverFolder / "base" / "master.pid");
  const long master = std::stol(group);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = testing::readFile(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(imap)") == std::string::npos) continue;
    // After ") ": state, parent PID, process group.
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long parent, processGroup;
    if (rest >> state >> parent >> processGroup && processGroup == master) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

TEST_F(PlainImap, AServerKilledMidDownloadFailsThatCallAndTheNextOneAfterItsReturnWorks) {
  // Far larger than what the socket buffers of both ends hold (here up to
  // 32 MiB for receiving and 4 MiB for sending), so the server cannot have
  // sent all of it before it is killed.
  std::string raw = mail("large", std::string(80 << 20, 'x') + "\r\n");
  server_.deliver(raw);
  std::optional<pid_t> frozen;
  ImapOptions options = optionsFor(plainUrl(server_), "secret");
  // Asked whenever the client waits for the server. The serving process is
  // frozen before the download is asked for, so the client surely waits; at
  // that wait the server is let go, gets a moment to fill the socket buffers
  // while the client reads nothing, and is killed. The client then reads what
  // was buffered and meets the end in the middle of the message.
  options.shutdownRequested = [&] {
    if (frozen) {
      ::kill(*frozen, SIGCONT);
      frozen.reset();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      server_.stop();
    }
    return false;
  };
  ImapConnection imap(options);
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);

  pid_t serving = imapProcessOf(dir_ / "dovecot");
  ASSERT_GT(serving, 0);
  ASSERT_EQ(::kill(serving, SIGSTOP), 0);
  frozen = serving;
  try {
    imap.fetchRaw(listing.uidValidity, listing.messages[0].uid);
    FAIL() << "the download went through";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent());
    EXPECT_NE(std::string(error.what()).find("UID FETCH 1: the connection was lost"),
              std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(frozen.has_value()) << "the client never waited for the server";
  EXPECT_FALSE(imap.isOpen());

  server_.start();
  std::optional<std::string> fetched = imap.fetchRaw(listing.uidValidity, listing.messages[0].uid);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->size(), raw.size());
  EXPECT_TRUE(*fetched == raw);
}

TEST_F(PlainImap, AnAccountWithoutTheSeenRightIsToldNotAssumedMarked) {
  // Dovecot's ACL plugin with a global ACL: the owner may look, read, write
  // other flags and insert, but not set \Seen. Dovecot answers the STORE with
  // OK all the same.
  const std::filesystem::path acl = dir_ / "dovecot" / "global-acl";
  {
    std::ofstream(acl) << "INBOX owner lrwi\n";
    std::ofstream(server_.configFile(), std::ios::app)
        << "mail_plugins = $mail_plugins acl\nplugin {\n  acl = vfile:" << acl.string() << "\n}\n";
  }
  std::filesystem::permissions(acl, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  server_.stop();
  server_.start();
  server_.deliver(mail("fax"));

  ImapConnection imap = connect();
  FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);
  try {
    imap.setSeen(listing.uidValidity, listing.messages[0].uid, true);
    FAIL() << "taken as marked";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
    EXPECT_EQ(std::string(error.what()),
              "imap: fax@127.0.0.1:" + std::to_string(server_.imapPort()) +
                  ": the server does not keep the read flag in INBOX: the "
                  "account may lack the right to set it");
  }
  EXPECT_EQ(server_.flagsByUid()[listing.messages[0].uid].find("\\Seen"), std::string::npos);
  // A message that is gone is still no error.
  EXPECT_FALSE(imap.setSeen(listing.uidValidity, listing.messages[0].uid + 1, true));
}

// A TCP socket bound to a free port of 127.0.0.1, which it names.
int bindLoopback(std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback socket");
  }
  port = std::to_string(ntohs(address.sin_port));
  return fd;
}

TEST(ImapConnection, AServerThatNeverAnswersTimesOutAtTheStepItStallsIn) {
  // A socket that listens but is never accepted from: the kernel completes
  // the connection, and neither the greeting nor the TLS handshake comes.
  std::string port;
  int listener = bindLoopback(port);
  ASSERT_EQ(listen(listener, 4), 0);

  const std::pair<const char*, const char*> cases[] = {
      {"imap", "greeting: no answer within 1 s"},
      {"imaps", "TLS handshake: no answer within 1 s"},
  };
  for (const auto& [scheme, error] : cases) {
    SCOPED_TRACE(scheme);
    ImapOptions options = optionsFor(std::string(scheme) + "://fax@127.0.0.1:" + port, "secret");
    options.timeout = std::chrono::seconds(1);
    ImapConnection imap(options);
    try {
      imap.open();
      FAIL() << "opened";
    } catch (const model::MessagingError& failure) {
      EXPECT_FALSE(failure.permanent());
      EXPECT_EQ(std::string(failure.what()), "imap: fax@127.0.0.1:" + port + ": " + error);
    }
    EXPECT_FALSE(imap.isOpen());
  }
  ::close(listener);
}

TEST(ImapConnection, NoServerAtAllIsAnErrorNamingTheAccount) {
  // A port that was bound and let go again: nobody listens there.
  std::string port;
  ::close(bindLoopback(port));

  ImapConnection imap(optionsFor("imap://fax@127.0.0.1:" + port, "secret"));
  try {
    imap.listMessages();
    FAIL() << "connected";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent());
    EXPECT_EQ(std::string(error.what()),
              "imap: fax@127.0.0.1:" + port + ": cannot connect: Connection refused");
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
