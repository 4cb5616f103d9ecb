// How soon a fax delivered to an IMAP mailbox reaches the print queue, with
// the real program watching the Inbox over IMAP (IDLE on its second
// connection) at a long interval, against a private Dovecot and a private
// print scheduler. Beside it, the server's own notification delay: the time
// from the same delivery to the untagged EXISTS on a bare IDLE connection of
// this benchmark's own. The station cannot be quicker than the server tells;
// the aim is the server's delay + 100 ms at most.
//
// Each delivery is a small fax (one PDF), written into the Maildir's tmp/ and
// renamed into new/ as a delivery agent does; the clock starts at the
// rename. The job counts as created when the program logs that the print
// system accepted it (the line follows the scheduler's answer at once).
//
// Usage: imap_delivery_bench [deliveries] [interval-ms]   (default: 50 65000)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/PdfDocument.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"
#include "support/dovecot/DovecotServer.h"
#include "support/mail/IncomingMail.h"

namespace {

using Clock = std::chrono::steady_clock;
using trevasse::testing::ChildOutput;
using trevasse::testing::ChildProgram;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "imap_delivery_bench: %s\n", why.c_str());
  std::exit(1);
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A fax known by its own type (Message-Context), with one PDF that names its
// number.
std::string faxMail(int number) {
  const std::string name = "fax-" + std::to_string(number) + ".pdf";
  trevasse::testing::IncomingMail fax = trevasse::testing::faxFromGateway(
      "Fax " + std::to_string(number),
      {{name, "application/pdf", trevasse::testing::pdfDocument({"Fax " + name})}});
  fax.to = "Front office <office@example.com>";
  fax.headers = {"Message-Context: fax-message"};
  return trevasse::testing::internetForm(fax);
}

// Lines as they come from a descriptor, each with the time it was complete.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  [[nodiscard]] int fd() const { return fd_; }
  // Reads what is there; false at the end of the stream.
  bool readAvailable() {
    char buffer[65536];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    const Clock::time_point now = Clock::now();
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back({partial_.substr(0, end), now});
      partial_.erase(0, end + 1);
    }
    return true;
  }
  // The first line not yet taken that holds `text`, and when it came.
  std::optional<Clock::time_point> take(const std::string& text) {
    for (auto line = lines_.begin(); line != lines_.end(); ++line) {
      if (line->first.find(text) == std::string::npos) continue;
      const Clock::time_point at = line->second;
      lines_.erase(line);
      return at;
    }
    return std::nullopt;
  }
  void clear() { lines_.clear(); }
  [[nodiscard]] std::string all() const {
    std::string text;
    for (const auto& line : lines_) text += line.first + "\n";
    return text;
  }

 private:
  int fd_;
  std::string partial_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

// Waits on both readers until `done` holds, for at most `limit`.
void pump(std::vector<LineReader*> readers, const std::function<bool()>& done,
          std::chrono::seconds limit, const std::string& what) {
  const Clock::time_point end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) {
      std::string seen;
      for (LineReader* reader : readers) seen += reader->all();
      fail("waited in vain for " + what + "; lines seen:\n" + seen);
    }
    std::vector<pollfd> fds;
    for (LineReader* reader : readers) fds.push_back({reader->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) fail("poll failed");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !readers[i]->readAvailable()) fail(what + ": a stream ended");
    }
  }
}

// A bare IMAP connection of the benchmark's own, in IDLE on the INBOX.
std::unique_ptr<LineReader> bareIdleConnection(int port, const std::string& user,
                                               const std::string& password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("cannot connect to the server");
  auto reader = std::make_unique<LineReader>(fd);
  auto send = [fd](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      fail("cannot write to the server");
  };
  auto await = [&](const std::string& text) {
    pump(
        {reader.get()}, [&] { return reader->take(text).has_value(); }, std::chrono::seconds(10),
        "\"" + text + "\" from the server");
  };
  await("* OK");
  send("a LOGIN " + user + " " + password + "\r\n");
  await("a OK");
  send("b SELECT INBOX\r\n");
  await("b OK");
  send("c IDLE\r\n");
  await("+ ");
  return reader;
}

struct Figures {
  double median = 0;
  double p95 = 0;
};

Figures figuresOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1)))];
  };
  return {at(0.5), at(0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 50;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 65000;
  if (deliveries < 1 || interval < 1 || interval > 65535) fail("usage: [deliveries] [interval-ms]");
  ::signal(SIGPIPE, SIG_IGN);

  trevasse::testing::TempDir root;
  trevasse::testing::PrivateCups cups;
  trevasse::testing::IsolatedHome home(root.path(), cups.socket());
  trevasse::testing::DovecotServer server(root / "dovecot");
  struct stat owner {};
  if (::stat(server.maildir().c_str(), &owner) != 0) fail("no Maildir");

  const std::filesystem::path secret = root / "imap.secret";
  std::ofstream(secret) << server.password() << "\n";
  ::chmod(secret.c_str(), 0600);
  std::filesystem::create_directories(home.settingsFolder());
  std::ofstream(home.settingsFolder() / "Trevasse.ini") << trevasse::testing::trevasseIni(
      {.method = "DocumentType", .param = "IPM.Note.Fax", .interval = interval});
  std::ofstream(home.settingsFolder() / "profiles.ini") << trevasse::testing::profilesIni(
      {.store =
           "imap://" + server.user() + "@127.0.0.1:" + std::to_string(server.imapPort()) + "/INBOX",
       .transport = "maildir:" + (root / "delivered").string(),
       .extra = "PasswordFile=" + secret.string() + "\n"});

  std::unique_ptr<LineReader> bare =
      bareIdleConnection(server.imapPort(), server.user(), server.password());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("no pipe");
  auto program = std::make_unique<ChildProgram>(std::vector<std::string>{TREVASSE_PROGRAM},
                                                trevasse::testing::programEnvironment(home),
                                                ChildOutput::into(out[1]));
  ::close(out[1]);
  LineReader station(out[0]);
  pump(
      {&station, bare.get()}, [&] { return station.take("start: ").has_value(); },
      std::chrono::seconds(60), "the program's start");
  // The first tick, the log-on and the watch's first look come right after
  // the start; a delivery is measured once they have passed.
  const Clock::time_point settled = Clock::now() + std::chrono::seconds(2);
  pump(
      {&station, bare.get()}, [&] { return Clock::now() > settled; }, std::chrono::seconds(10),
      "the start to settle");

  std::vector<double> serverDelays;
  std::vector<double> jobDelays;
  std::vector<double> behind;  // per delivery: the job after the server's EXISTS
  for (int i = 0; i < deliveries; ++i) {
    const std::string unique =
        std::to_string(1700000000 + i) + ".B" + std::to_string(i) + ".bench.example";
    const std::filesystem::path staged = server.maildir() / "tmp" / unique;
    std::ofstream(staged, std::ios::binary) << faxMail(i);
    if (::chown(staged.c_str(), owner.st_uid, owner.st_gid) != 0) fail("chown failed");
    bare->clear();
    const Clock::time_point delivered = Clock::now();
    std::filesystem::rename(staged, server.maildir() / "new" / unique);

    std::optional<Clock::time_point> exists;
    std::optional<Clock::time_point> job;
    const std::string accepted = "fax-" + std::to_string(i) + ".pdf accepted as job";
    pump(
        {&station, bare.get()},
        [&] {
          if (!exists) exists = bare->take(" EXISTS");
          if (!job) job = station.take(accepted);
          return exists && job;
        },
        std::chrono::seconds(30), "delivery " + std::to_string(i) + " to be printed");
    serverDelays.push_back(millisecondsBetween(delivered, *exists));
    jobDelays.push_back(millisecondsBetween(delivered, *job));
    behind.push_back(millisecondsBetween(*exists, *job));
    // The station marks the fax read once its job has ended; the next
    // delivery comes to a station that has finished with this one.
    const Clock::time_point pause = Clock::now() + std::chrono::milliseconds(300);
    pump(
        {&station, bare.get()}, [&] { return Clock::now() > pause; }, std::chrono::seconds(10),
        "the pause between deliveries");
  }

  const Clock::time_point stopping = Clock::now();
  program->end(SIGTERM);
  const double stopTime = millisecondsBetween(stopping, Clock::now());

  const Figures notified = figuresOf(serverDelays);
  const Figures job = figuresOf(jobDelays);
  std::printf("%d deliveries over IMAP, Interval=%d ms\n", deliveries, interval);
  std::printf(
      "  server's own notification (delivery -> EXISTS on a bare IDLE):"
      " median %7.1f ms, p95 %7.1f ms\n",
      notified.median, notified.p95);
  std::printf(
      "  station (delivery -> print job accepted by CUPS):            "
      " median %7.1f ms, p95 %7.1f ms\n",
      job.median, job.p95);
  const Figures after = figuresOf(behind);
  std::printf("  station - server: medians %+.1f ms (target <= +100 ms), p95s %+.1f ms\n",
              job.median - notified.median, job.p95 - notified.p95);
  std::printf("  per delivery, job after the bare EXISTS: median %.1f ms, p95 %.1f ms\n",
              after.median, after.p95);
  std::printf("  ratio station / (server + 100 ms): median %.2f (target <= 1)\n",
              job.median / (notified.median + 100.0));
  std::printf("  SIGTERM -> program ended (IDLE watch stopped, logged off): %.1f ms\n", stopTime);
  return job.median <= notified.median + 100.0 ? 0 : 2;
}
