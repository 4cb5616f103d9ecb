// From a fax's delivery into new/ to its job at the print scheduler (aim: a
// median of 100 ms at Interval=4000), with an empty Inbox and with one of
// many read messages. The real program runs on a Maildir of its own with a
// private scheduler whose default queue is the test printer; the time runs
// from the rename into new/ to the arrival of the program's log line for the
// job, which it writes once the scheduler has taken the job and its document.
//
// Usage: delivery_to_print_bench [deliveries] [read messages...]
//        (default: 50 deliveries, with 0 and 100000 read messages)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchMaildir.h"
#include "StationChild.h"

using namespace trevasse;

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<int> inboxes;
  for (int i = 2; i < argc; ++i) inboxes.push_back(std::atoi(argv[i]));
  if (inboxes.empty()) inboxes = {0, 100000};
  testing::useOwnHome(testing::TempDir().path() / "bench");

  const std::string pdf = bench::faxPdf(20000);
  for (const int readMessages : inboxes) {
    testing::TempDir dir;
    const std::filesystem::path maildir = dir / "Maildir";
    bench::fillRead(maildir, readMessages);
    bench::StationChild station(maildir, 4000);
    if (!station.waitForLine("start:")) {
      std::fprintf(stderr, "bench: the station did not start\n");
      return 1;
    }
    // The first tick lists the whole Inbox once.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<double> latencies;
    for (int k = 0; k < deliveries; ++k) {
      const std::string name = "fax-" + std::to_string(readMessages) + "-" + std::to_string(k);
      const std::size_t from = station.linesSoFar();
      const auto delivered =
          station.deliver(std::to_string(1800000000 + k) + ".M" + std::to_string(k) + "P1.bench",
                          bench::faxMail(name + ".pdf", pdf));
      const auto line = station.waitForLine("print: " + name + ".pdf: job", from);
      if (!line) {
        std::fprintf(stderr, "bench: %s was not printed\n", name.c_str());
        return 1;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(line->at - delivered).count());
      // Deliveries come at no fixed phase of the timer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + (k * 137) % 900));
    }
    const double median = bench::percentile(latencies, 0.5);
    std::printf(
        "%6d read messages, Interval=4000: delivery -> job, %d faxes: median %.1f ms, "
        "p95 %.1f ms, worst %.1f ms; aim 100 ms: median/aim %.2f\n",
        readMessages, deliveries, median, bench::percentile(latencies, 0.95),
        bench::percentile(latencies, 1.0), median / 100.0);
    std::fflush(stdout);
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
