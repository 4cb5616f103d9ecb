// Times the flags walk of a large folder through ImapConnection against the
// bare protocol (one "UID FETCH 1:* (FLAGS)" over a plain socket, reading
// until the tagged answer, without parsing it) on the same private Dovecot in
// the same run. The walk asks for UID and FLAGS after a NOOP; the delivery
// times come from its own cache after the first walk.
//
//   imap_walk_bench [MESSAGES] [ROUNDS]      (defaults: 10000 and 20)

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
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect");
    readUntil("*");
  }
  ~RawImap() { ::close(fd_); }
  void command(const std::string& tag, const std::string& text) {
    std::string line = tag + " " + text + "\r\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write");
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

}  // namespace

int main(int argc, char** argv) {
  using namespace trevasse;
  int messages = argc > 1 ? std::stoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
  testing::TempDir dir;
  mailstore::imap::isolateEnvironment(dir.path());
  testing::DovecotServer server(dir / "dovecot");
  for (int i = 0; i < messages; ++i) {
    server.deliver("Subject: message " + std::to_string(i) + "\r\n\r\nBody.\r\n",
                   i % 3 == 0 ? "S" : "");
  }

  mailstore::imap::ImapConnection imap(
      mailstore::imap::optionsFor(mailstore::imap::plainUrl(server), server.password()));
  RawImap raw(server.imapPort());
  raw.command("a", "LOGIN " + server.user() + " " + server.password());
  raw.command("b", "SELECT INBOX");
  // The first walk lets Dovecot build its index; it is not timed.
  std::size_t listed = imap.listMessages().messages.size();
  raw.command("c", "UID FETCH 1:* (FLAGS)");

  std::vector<double> ours, bare, bareSame;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    listed = imap.listMessages().messages.size();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    raw.command("r" + std::to_string(round), "UID FETCH 1:* (FLAGS)");
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    raw.command("s" + std::to_string(round), "UID FETCH 1:* (UID FLAGS)");
    bareSame.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double a = median(ours), b = median(bare);
  std::printf("messages listed: %zu\n", listed);
  std::printf("ImapConnection::listMessages:                  median %.1f ms\n", a);
  std::printf("bare UID FETCH 1:* (FLAGS):                    median %.1f ms\n", b);
  std::printf("bare UID FETCH 1:* (UID FLAGS):                median %.1f ms\n", median(bareSame));
  std::printf("ratio to the bare FLAGS walk: %.2f\n", a / b);
  return listed == static_cast<std::size_t>(messages) ? 0 : 1;
}
