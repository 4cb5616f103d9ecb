// What a tick costs over many unread ordinary mails with "Proceed with all
// mail" off (aim: at most 0.2 times reading the files once). Such mail stays
// unread for good, so every tick walks it again; a mail found to be no fax is
// judged once per run, and a later tick must not open or parse it again. The
// very station that main() assembles runs here offscreen, with its own home,
// on a Maildir whose cur/ holds `count` unread mails of about 2 KB; beside it,
// a plain read of the same files (open, read, close each).
//
// Usage: unread_mail_tick_bench [count] [ticks]   (default: 25000 20)

#include <fcntl.h>
#include <unistd.h>

#include <QStatusBar>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchMaildir.h"
#include "InProcessStation.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace trevasse;

double millisecondsOf(const std::function<void()>& work) {
  const Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An ordinary mail of about 2 KB: the headers a mail client writes and a
// paragraph of text.
std::string ordinaryMail() {
  std::string mail =
      "From: Ann Example <ann@example.com>\n"
      "To: Office <office@example.com>\n"
      "Subject: Minutes of the weekly meeting\n"
      "Date: Mon, 14 Dec 2026 09:30:00 +0100\n"
      "Message-ID: <minutes@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=utf-8\n\n";
  while (mail.size() < 2048) mail += "The next meeting is on Monday at half past nine. ";
  return mail + "\n";
}

// Every file of `folder` opened and read once, as any program that looks at
// each message must do at least.
void readEvery(const std::filesystem::path& folder) {
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 25000;
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 20;
  // Its timer never fires: the ticks are driven here.
  bench::InProcessStation station(argv[0], [count](const std::filesystem::path& maildir) {
    bench::fillCur(maildir, count, ordinaryMail(), false);
  });
  const std::filesystem::path maildir = station.maildir();
  app::MainWindow& window = station.window();
  QStatusBar& statusBar = station.statusBar();
  window.load();
  window.show();

  // The first tick lists the folder (on a worker for one this large) and
  // judges every mail once; it is done when the status says "Ready".
  const double first = millisecondsOf([&] {
    do {
      window.onTick();
      QCoreApplication::processEvents();
    } while (statusBar.currentMessage() != QStringLiteral("Ready"));
  });

  std::vector<double> later;
  for (int i = 0; i < ticks; ++i) later.push_back(millisecondsOf([&] { window.onTick(); }));
  std::vector<double> reads;
  for (int i = 0; i < 5; ++i) reads.push_back(millisecondsOf([&] { readEvery(maildir / "cur"); }));
  window.unload();

  const double tick = bench::percentile(later, 0.5);
  const double read = bench::percentile(reads, 0.5);
  std::printf("%d unread ordinary mails, \"Proceed with all mail\" off\n", count);
  std::printf("first tick (list and judge each mail once): %.1f ms\n", first);
  std::printf("later tick: median %.2f ms, p95 %.2f ms over %d ticks\n", tick,
              bench::percentile(later, 0.95), ticks);
  std::printf("plain read of the files: median %.2f ms\n", read);
  std::printf("tick / read: %.3f (aim at most 0.2)\n", tick / read);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
