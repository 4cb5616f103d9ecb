// How the window answers while the station's first tick lists an Inbox of
// many read messages (aim: an event through the window's thread, opening a
// menu, within 100 ms). The very station that main() assembles runs here
// offscreen, with its own home, on a Maildir of `count` read messages; a
// second thread asks the window's thread every few milliseconds to open the
// Options menu and close it again, and times each answer from the moment it
// was asked, until the status bar says "Ready".
//
// Usage: first_tick_response_bench [count]   (default: 100000)

#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QStatusBar>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchMaildir.h"
#include "InProcessStation.h"
#include "support/NamedChild.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace trevasse;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  testing::StationSettings settings;
  settings.print = false;
  settings.interval = 4000;
  bench::InProcessStation station(
      argv[0], [count](const std::filesystem::path& maildir) { bench::fillRead(maildir, count); },
      settings);
  app::MainWindow& window = station.window();
  QStatusBar& statusBar = station.statusBar();
  auto& options = testing::namedChild<QMenu>(window, "mnuOptions");

  // The menu's first opening makes its platform window, whatever the tick
  // does: that happens once here, before the station starts.
  options.popup(QPoint(20, 20));
  options.hide();
  QCoreApplication::processEvents();

  const Clock::time_point start = Clock::now();
  window.load();
  window.show();

  std::atomic<bool> ready{false};
  std::atomic<double> readyAfter{0};
  std::vector<double> answers;
  std::thread prober([&] {
    while (!ready) {
      std::promise<void> answered;
      const Clock::time_point asked = Clock::now();
      QMetaObject::invokeMethod(
          &window,
          [&] {
            options.popup(window.mapToGlobal(QPoint(20, 20)));
            options.hide();
            if (statusBar.currentMessage() == QStringLiteral("Ready") && !ready) {
              readyAfter = millisecondsSince(start);
              ready = true;
            }
            answered.set_value();
          },
          Qt::QueuedConnection);
      answered.get_future().wait();
      answers.push_back(millisecondsSince(asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QMetaObject::invokeMethod(
        &station.application(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  prober.join();
  window.unload();

  const double worst = bench::percentile(answers, 1.0);
  if (std::getenv("BENCH_VERBOSE") != nullptr) {
    for (const double answer : answers) std::printf("%.2f ", answer);
    std::printf("\n");
  }
  std::printf("first tick over %d read messages: \"Ready\" after %.0f ms\n", count,
              readyAfter.load());
  std::printf(
      "window answers (open the Options menu) during it: %zu asked, median %.2f ms, "
      "p95 %.2f ms, worst %.2f ms; aim 100 ms: worst/aim %.2f\n",
      answers.size(), bench::percentile(answers, 0.5), bench::percentile(answers, 0.95), worst,
      worst / 100.0);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
