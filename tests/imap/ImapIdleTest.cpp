// The watch on the folder: a second connection in IDLE on a private Dovecot
// tells the station of new mail as it comes, comes back after its connection
// was killed or went silent, and ends with the store.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ImapTestSupport.h"
#include "mailstore/imap/ImapStore.h"
#include "support/WaitFor.h"
#include "support/imap-hostile/HostileServer.h"

namespace trevasse::mailstore::imap {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

void waitReadable(const Store& store, const std::string& what) {
  testing::waitFor([&] { return readable(store.arrivalNotifier()); }, what, 30s);
}

class ImapWatchOnDovecot : public ::testing::Test {
 protected:
  void SetUp() override { isolateEnvironment(dir_.path()); }

  // Opens the store with a short keep-alive, and waits until its watch has
  // begun (it says so on the notifier) and is emptied again.
  std::unique_ptr<ImapStore> openStore(std::chrono::milliseconds renewal = 29min) {
    ImapOptions options = optionsFor(plainUrl(server_), server_.password());
    options.timeout = 5s;
    options.idle.keepAlive = 1s;
    options.idle.renewal = renewal;
    auto store = std::make_unique<ImapStore>(std::move(options));
    if (store->arrivalNotifier() < 0) throw std::runtime_error("no watch on a server with IDLE");
    waitReadable(*store, "the watch to begin");
    store->arrivalsSeen();
    EXPECT_FALSE(readable(store->arrivalNotifier()));
    return store;
  }

  // The server's session processes (one per logged-in connection), oldest
  // first. The store's own connection logs in before its watch does, and
  // lives on while the watch's connection is replaced, so the newest of two
  // or more is the watch's.
  std::vector<pid_t> sessions() const {
    const pid_t master = std::stoi(testing::readTrimmed(dir_ / "dovecot" / "base" / "master.pid"));
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The command name is in parentheses; the fields after it are numbers.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(imap)") == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::vector<std::string> field{std::istream_iterator<std::string>(fields),
                                     std::istream_iterator<std::string>()};
      // state, ppid, ... and the start time as the 20th field after the name.
      if (field.size() < 20 || std::stoi(field[1]) != master) continue;
      found.emplace_back(std::stoull(field[19]), std::stoi(name));
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> pids;
    for (const auto& [started, pid] : found) pids.push_back(pid);
    return pids;
  }

  // The open connections to the server (no other test talks to it).
  std::size_t connectionsToTheServer() const {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X ", server_.imapPort());
    std::size_t count = 0;
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if ((remote + " ").find(port) != std::string::npos && state == "01") ++count;
    }
    return count;
  }

  // The watch's session, once there is one other than `old`.
  pid_t waitForIdleSession(pid_t old = 0) {
    pid_t found = 0;
    testing::waitFor(
        [&] {
          std::vector<pid_t> now = sessions();
          found = now.size() >= 2 && now.back() != old ? now.back() : 0;
          return found != 0;
        },
        "the watch's session", 30s);
    return found;
  }

  testing::TempDir dir_;
  testing::DovecotServer server_{dir_ / "dovecot"};
};

// Each delivery is signalled, also when IDLE is renewed again and again (a
// delivery then often falls between DONE and the next IDLE).
TEST_F(ImapWatchOnDovecot, AFaxDeliveredWhileTheStationIdlesIsSignalledAndTheNextListingHasIt) {
  for (const std::chrono::milliseconds renewal : {std::chrono::milliseconds(29min), 30ms}) {
    SCOPED_TRACE("IDLE renewed after " + std::to_string(renewal.count()) + " ms");
    std::unique_ptr<ImapStore> store = openStore(renewal);
    const std::size_t before = store->list().size();
    waitForIdleSession();

    for (int delivery = 1; delivery <= 3; ++delivery) {
      server_.deliver("To: FAX=+4930123456@gateway\r\nSubject: fax " + std::to_string(delivery) +
                      "\r\n\r\nA\r\n");
      waitReadable(*store, "delivery " + std::to_string(delivery) + " to be signalled");
      store->arrivalsSeen();
      EXPECT_FALSE(readable(store->arrivalNotifier()));
      EXPECT_EQ(store->list().size(), before + static_cast<std::size_t>(delivery));
    }
  }
}

// Whether the watching session is killed (the connection ends) or stops
// answering (the connection stays, silent), the watch opens a new one and
// goes on telling of deliveries.
TEST_F(ImapWatchOnDovecot, AWatchWhoseConnectionIsKilledOrFallsSilentIsOpenedAgain) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"silent", SIGSTOP}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ImapStore> store = openStore();
    const pid_t first = waitForIdleSession();
    ASSERT_EQ(::kill(first, c.signal), 0);

    // The new watch says it has begun; mail may have come meanwhile.
    waitReadable(*store, "the watch to begin again");
    store->arrivalsSeen();
    waitForIdleSession(first);
    if (c.signal == SIGSTOP) ::kill(first, SIGKILL);

    const std::size_t before = store->list().size();
    server_.deliver("Subject: after the " + std::string(c.name) + " watch\r\n\r\nA\r\n");
    waitReadable(*store, "the delivery to be signalled by the new watch");
    store->arrivalsSeen();
    EXPECT_EQ(store->list().size(), before + 1);
  }
}

// The password changed on the server while the station was logged in: the
// watch's new log-in is refused once and not tried again at the next
// listings, which the store's own session answers; only once that session has
// logged in anew does the watch try again.
TEST_F(ImapWatchOnDovecot, AWatchWhoseLogInIsRefusedWaitsForTheStoresOwnNextLogIn) {
  std::unique_ptr<ImapStore> store = openStore();
  const pid_t watch = waitForIdleSession();
  const pid_t own = sessions().front();
  const std::filesystem::path passwd = dir_ / "dovecot" / "passwd";
  const std::string accounts = testing::readTrimmed(passwd);
  auto writePasswd = [&](const std::string& line) {
    std::ofstream(passwd, std::ios::trunc) << line << "\n";
  };
  auto refusals = [&] {
    std::ifstream log(dir_ / "dovecot" / "dovecot.log");
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("auth failed") != std::string::npos) ++count;
    }
    return count;
  };
  const std::string password = ":{PLAIN}" + server_.password() + ":";
  ASSERT_NE(accounts.find(password), std::string::npos) << accounts;
  std::string changed = accounts;
  changed.replace(changed.find(password), password.size(), ":{PLAIN}changed:");
  writePasswd(changed);

  ASSERT_EQ(::kill(watch, SIGKILL), 0);
  testing::waitFor([&] { return refusals() == 1; }, "the watch's log-in to be refused", 30s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->list().empty());
  // Time for a log-in the watch must not make. The server delays an answer
  // to a log-in after a refused one, so the connection shows the attempt.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(connectionsToTheServer(), 1U) << "the store's own, and no log-in of the watch";
  EXPECT_FALSE(readable(store->arrivalNotifier()));

  // The store's own session is lost and logs in anew, with the password
  // back as it was: the watch follows it.
  writePasswd(accounts);
  ASSERT_EQ(::kill(own, SIGKILL), 0);
  EXPECT_TRUE(store->list().empty());
  waitReadable(*store, "the watch to begin after the store's new log-in");
  EXPECT_EQ(refusals(), 1U);
}

TEST_F(ImapWatchOnDovecot, ClosingTheStoreEndsTheWatchAndItsSession) {
  std::unique_ptr<ImapStore> store = openStore();
  waitForIdleSession();
  // The watch waits for news for up to 29 minutes; closing must not.
  std::future<void> closed = std::async(std::launch::async, [&] { store.reset(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "the store did not close";
  testing::waitFor([&] { return sessions().empty(); }, "the server's sessions to end", 30s);
}

// A server that does not offer IDLE gets no second connection, and the
// station relies on its timer.
TEST(ImapWatch, AServerWithoutIdleGetsNoSecondConnection) {
  testing::TempDir dir;
  isolateEnvironment(dir.path());
  testing::HostileImapServer server("well-behaved", dir / "commands.log");
  ImapOptions options =
      optionsFor("imap://fax@127.0.0.1:" + std::to_string(server.port()) + "/INBOX", "secret");
  ImapStore store(std::move(options));
  EXPECT_EQ(store.arrivalNotifier(), -1);
  EXPECT_EQ(store.list().size(), 3U);
  const std::string commands = server.commands();
  std::size_t selects = 0;
  for (std::size_t at = commands.find("SELECT"); at != std::string::npos;
       at = commands.find("SELECT", at + 1)) {
    ++selects;
  }
  EXPECT_EQ(selects, 1U) << commands;
  EXPECT_EQ(commands.find("IDLE"), std::string::npos) << commands;
}

}  // namespace
}  // namespace trevasse::mailstore::imap
