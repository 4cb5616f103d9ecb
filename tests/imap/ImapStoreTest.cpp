#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ImapTestSupport.h"
#include "mailstore/imap/ImapStore.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {
namespace {

using std::chrono::system_clock;

class ImapStoreOnDovecot : public ::testing::Test {
 protected:
  void SetUp() override { isolateEnvironment(dir_.path()); }

  StoreSettings settings(const std::string& url, const std::string& password = "secret") {
    StoreSettings s;
    s.profileName = "Office";
    s.url = url;
    s.password = [password] { return password; };
    return s;
  }

  testing::TempDir dir_;
  testing::DovecotServer server_{dir_ / "dovecot"};
};

TEST_F(ImapStoreOnDovecot, ListsInDeliveryOrderAndReadsAndMarksByIdentity) {
  const system_clock::time_point later(std::chrono::seconds(1700009000));
  const system_clock::time_point earlier(std::chrono::seconds(1700001000));
  StoreOpeners openers = imapStoreOpeners();
  ASSERT_EQ(openers.count("imap"), 1U);
  ASSERT_EQ(openers.count("imaps"), 1U);
  std::unique_ptr<Store> store = openers.at("imap")(settings(plainUrl(server_)));

  // The message with the higher UID was delivered first (copied in from
  // elsewhere with its old date): the listing follows the delivery time.
  // A message already read is not listed at all.
  server_.deliver("Subject: later\r\n\r\nB\r\n", "", later);
  ASSERT_EQ(store->list().size(), 1U);
  server_.deliver("Subject: earlier\r\n\r\nA\r\n", "", earlier);
  server_.deliver("Subject: read\r\n\r\nC\r\n", "S", earlier);
  std::vector<StoreEntry> entries = store->list();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].received, earlier);
  EXPECT_TRUE(entries[0].unread);
  EXPECT_EQ(entries[1].received, later);
  EXPECT_TRUE(entries[1].unread);

  // The identity is mailbox, UIDVALIDITY and UID; it names the message in
  // every later listing.
  std::uint32_t validity = ImapConnection(optionsFor(plainUrl(server_), "secret")).uidValidity();
  EXPECT_EQ(entries[1].identity, ImapStore::identityOf("INBOX", validity, 1));
  EXPECT_EQ(entries[0].identity, ImapStore::identityOf("INBOX", validity, 2));
  EXPECT_EQ(entries[1].identity, "INBOX;UIDVALIDITY=" + std::to_string(validity) + ";UID=1");
  EXPECT_EQ(store->list()[1].identity, entries[1].identity);

  EXPECT_EQ(store->fetch(entries[1].identity), "Subject: later\r\n\r\nB\r\n");
  EXPECT_EQ(store->list().size(), 2U);
  EXPECT_TRUE(store->storeSeen(entries[1].identity, true));
  EXPECT_NE(server_.flagsByUid()[1].find("\\Seen"), std::string::npos);
  std::vector<StoreEntry> left = store->list();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].identity, entries[0].identity);
}

TEST_F(ImapStoreOnDovecot, AnIdentityOfAnotherFolderOrOfNothingFindsNothing) {
  server_.deliver("Subject: one\r\n\r\nA\r\n");
  std::unique_ptr<Store> store = openImapStore(settings(plainUrl(server_)));
  std::vector<StoreEntry> entries = store->list();
  ASSERT_EQ(entries.size(), 1U);
  const std::string uidPart = entries[0].identity.substr(entries[0].identity.find(';'));
  for (const std::string& identity :
       {"Archive" + uidPart, std::string("INBOX"), std::string("INBOX;UID=1"),
        entries[0].identity + "0", std::string("1700000000.M1P2.host")}) {
    SCOPED_TRACE(identity);
    EXPECT_FALSE(store->fetch(identity).has_value());
    EXPECT_FALSE(store->storeSeen(identity, true));
  }
  EXPECT_EQ(server_.flagsByUid()[1].find("\\Seen"), std::string::npos);
}

// A listener on the stopped server's port that takes each connection and
// hangs up before the greeting, as a server does that is going down, and
// counts the connections.
class HangingUpListener {
 public:
  explicit HangingUpListener(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("listener: cannot listen on the server's port");
    }
    worker_ = std::thread([this] {
      for (;;) {
        pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ++accepted_;
        ::close(connection);
      }
    });
  }
  ~HangingUpListener() {
    (void)!::write(stop_[1], "x", 1);
    worker_.join();
    for (const int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
  }
  HangingUpListener(const HangingUpListener&) = delete;
  HangingUpListener& operator=(const HangingUpListener&) = delete;

  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread worker_;
};

// The opener tries once: the window waits on it, and the inbox scan tries
// the log-on again at its next tick. A server that hangs up is a failure
// for now, a refused password one for good.
TEST_F(ImapStoreOnDovecot, TheLogOnTriesAServerThatHangsUpOnceAndARefusedPasswordOnce) {
  server_.stop();
  {
    HangingUpListener listener(server_.imapPort());
    try {
      openImapStore(settings(plainUrl(server_)));
      FAIL() << "opened";
    } catch (const model::MessagingError& error) {
      EXPECT_FALSE(error.permanent()) << error.what();
    }
    EXPECT_EQ(listener.accepted(), 1);
  }
  try {
    openImapStore(settings(plainUrl(server_)));
    FAIL() << "opened";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent());
    EXPECT_NE(std::string(error.what()).find("cannot connect"), std::string::npos) << error.what();
  }

  server_.start();
  try {
    openImapStore(settings(plainUrl(server_), "wrong"));
    FAIL() << "opened";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
  }
  // Dovecot's log process writes the failure a moment after the client has
  // heard it; wait for the first line before counting.
  const auto countFailures = [this](std::string& log) {
    log = testing::readFile(dir_ / "dovecot" / "dovecot.log");
    std::size_t attempts = 0;
    for (std::size_t at = log.find("auth failed"); at != std::string::npos;
         at = log.find("auth failed", at + 1)) {
      ++attempts;
    }
    return attempts;
  };
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (countFailures(log) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(countFailures(log), 1U) << log;
}

TEST_F(ImapStoreOnDovecot, APasswordInTheUrlIsRefusedBeforeAnyConnection) {
  try {
    openImapStore(
        settings("imap://fax:secret@127.0.0.1:" + std::to_string(server_.imapPort()) + "/INBOX"));
    FAIL() << "opened";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
  EXPECT_EQ(testing::readFile(dir_ / "dovecot" / "dovecot.log").find("Login"), std::string::npos);
}

// An address that is no address is the profile's fault: it is refused as
// such before any connection, and its text shows the address masked.
TEST(ImapStore, AnAddressThatIsNoAddressIsAProfileError) {
  StoreSettings settings;
  settings.profileName = "Office";
  settings.url = "imaps://fax:Ge/heim42@127.0.0.1:1/INBOX";
  try {
    openImapStore(settings);
    FAIL() << "opened";
  } catch (const model::ProfileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "logon: the imap address of profile Office is not valid: no user name before the "
              "host, as in imap://user@host/INBOX (imaps://***:***/***@***:***/***)");
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
