// The program's memory over many handled faxes (aim: its resident size after
// the last of 1,000 faxes of 2 MB is at most 10 MB above its size after the
// first). The real program runs with a private scheduler whose default queue
// is the test printer; faxes are delivered in batches, each batch once the
// one before it was handled (the first and the last fax alone), and the handled messages are then
// removed from cur/ as a person clearing the Inbox would, so the disk does not fill.
//
// Usage: fax_memory_bench [faxes] [megabytes]   (default: 1000 2)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchMaildir.h"
#include "StationChild.h"

using namespace trevasse;

int main(int argc, char** argv) {
  const int faxes = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 2.0;
  constexpr int kBatch = 20;
  testing::useOwnHome(testing::TempDir().path() / "bench");

  const std::string pdf = bench::faxPdf(static_cast<std::size_t>(megabytes * 1024 * 1024));
  testing::TempDir dir;
  const std::filesystem::path maildir = dir / "Maildir";
  bench::StationChild station(maildir, 250);
  if (!station.waitForLine("start:")) {
    std::fprintf(stderr, "bench: the station did not start\n");
    return 1;
  }

  long afterFirst = 0;
  std::vector<long> samples;
  int delivered = 0;
  while (delivered < faxes) {
    // The first and the last fax come alone, so that the two sizes compared
    // are taken in the same state: one fax just handled, nothing else in hand.
    const int batch = delivered == 0 ? 1 : std::max(1, std::min(kBatch, faxes - 1 - delivered));
    const std::size_t from = station.linesSoFar();
    std::vector<std::string> uniques;
    for (int i = 0; i < batch; ++i, ++delivered) {
      uniques.push_back(std::to_string(1800000000 + delivered) + ".M" + std::to_string(delivered) +
                        "P1.bench");
      station.deliver(uniques.back(),
                      bench::faxMail("fax-" + std::to_string(delivered) + ".pdf", pdf));
    }
    for (const std::string& unique : uniques) {
      if (!station.waitForLine("Fax " + unique + ": handled", from, std::chrono::seconds(120))) {
        std::fprintf(stderr, "bench: %s was not handled\n", unique.c_str());
        return 1;
      }
    }
    const long resident = station.residentKilobytes();
    if (delivered == 1) afterFirst = resident;
    samples.push_back(resident);
    for (const auto& entry : std::filesystem::directory_iterator(maildir / "cur")) {
      std::filesystem::remove(entry.path());
    }
  }
  if (std::getenv("BENCH_VERBOSE") != nullptr) {
    for (const long sample : samples) std::printf("%ld ", sample);
    std::printf("\n");
  }
  const long last = samples.back();
  std::printf(
      "RSS after the first %.1f MB fax: %ld kB; after %d: %ld kB (highest %ld kB); "
      "growth %.1f MB; aim 10 MB: growth/aim %.2f\n",
      megabytes, afterFirst, faxes, last, *std::max_element(samples.begin(), samples.end()),
      static_cast<double>(last - afterFirst) / 1024.0,
      static_cast<double>(last - afterFirst) / 1024.0 / 10.0);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
