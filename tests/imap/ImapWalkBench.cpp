// Times the unread listing of a large folder through ImapConnection against
// the bare protocol on the same private Dovecot in the same run: one
// "UID SEARCH UNSEEN" over a plain socket, read until the tagged answer
// without parsing it. Each folder holds 10 unread messages among read ones,
// or as many as --unread says (all of them, when it names the folder's size).
//
// Two kinds of tick are timed: a quiet one (nothing changed since the last
// listing, so a CONDSTORE server lets the listing skip its search), and the
// first look after a read message arrived (the listing must search again).
//
//   imap_walk_bench [--unread N] [ROUNDS] [MESSAGES...]
//                                              (defaults: 10; 20; 10000 100000)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ImapTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

class RawImap {
 public:
  explicit RawImap(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
    readUntil("*");
  }
  ~RawImap() { ::close(fd_); }
  void command(const std::string& tag, const std::string& text) {
    std::string line = tag + " " + text + "\r\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("write");
    }
    readUntil(tag);
  }

 private:
  // Reads until a complete line that starts with the tag ("*" for the
  // greeting); only the tail of the answer is kept.
  void readUntil(const std::string& tag) {
    const std::string marker = "\r\n" + tag + " ";
    std::string tail = "\r\n";
    char buffer[65536];
    for (;;) {
      std::size_t at = tail.rfind(marker);
      if (at != std::string::npos && tail.find("\r\n", at + 2) != std::string::npos) return;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("read");
      tail.append(buffer, static_cast<std::size_t>(n));
      if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    }
  }
  int fd_ = -1;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F>
double millis(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool measure(int messages, int unread, int rounds) {
  using namespace trevasse;
  const int unreadMessages = std::min(unread, messages);
  const int step = messages / unreadMessages;
  testing::TempDir dir;
  mailstore::imap::isolateEnvironment(dir.path());
  testing::DovecotServer server(dir / "dovecot");
  for (int i = 0; i < messages; ++i) {
    const bool isUnread = i % step == 0 && i / step < unreadMessages;
    server.deliver("Subject: message " + std::to_string(i) + "\r\n\r\nBody.\r\n",
                   isUnread ? "" : "S");
  }

  mailstore::imap::ImapConnection imap(
      mailstore::imap::optionsFor(mailstore::imap::plainUrl(server), server.password()));
  RawImap raw(server.imapPort());
  raw.command("a", "LOGIN " + server.user() + " " + server.password());
  raw.command("b", "SELECT INBOX");
  // The first listing lets Dovecot build its index; it is not timed.
  std::size_t listed = imap.listMessages().messages.size();
  raw.command("c", "UID SEARCH UNSEEN");

  // Whoever first looks at the folder after a delivery pays the server's
  // sync of it (with 100,000 messages Dovecot reads the whole cur/ folder
  // again), so after each delivery the listing and the bare session take
  // turns at going first, and only the first one is timed.
  std::vector<double> quiet, bare, listingFirst, bareFirst;
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = "r" + std::to_string(round);
    quiet.push_back(millis([&] { listed = imap.listMessages().messages.size(); }));
    bare.push_back(millis([&] { raw.command(tag + "a", "UID SEARCH UNSEEN"); }));
    server.deliver("Subject: arrived\r\n\r\nBody.\r\n", "S");
    if (round % 2 == 0) {
      listingFirst.push_back(millis([&] { listed = imap.listMessages().messages.size(); }));
      raw.command(tag + "b", "NOOP");
    } else {
      bareFirst.push_back(millis([&] {
        raw.command(tag + "b", "NOOP");
        raw.command(tag + "c", "UID SEARCH UNSEEN");
      }));
      listed = imap.listMessages().messages.size();
    }
  }
  double q = median(quiet), b = median(bare), lf = median(listingFirst), bf = median(bareFirst);
  std::printf("%d messages, %d unread; unread listed: %zu\n", messages, unreadMessages, listed);
  std::printf("  nothing changed:\n");
  std::printf("    listMessages                        median %8.2f ms  (%.2f x bare)\n", q, q / b);
  std::printf("    bare UID SEARCH UNSEEN round trip   median %8.2f ms\n", b);
  std::printf("  first look after a delivery:\n");
  std::printf("    listMessages                        median %8.2f ms  (%.2f x bare)\n", lf,
              lf / bf);
  std::printf("    bare NOOP + UID SEARCH UNSEEN       median %8.2f ms\n", bf);
  return listed == static_cast<std::size_t>(unreadMessages);
}

}  // namespace

int main(int argc, char** argv) {
  int unread = 10;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--unread") {
    unread = std::max(1, std::stoi(argv[2]));
    first = 3;
  }
  int rounds = argc > first ? std::stoi(argv[first]) : 20;
  std::vector<int> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  bool ok = true;
  for (int messages : sizes) ok = measure(messages, unread, rounds) && ok;
  return ok ? 0 : 1;
}
