// What a long text attachment costs the station: the text laid out by the
// real typesetter into a PDF of at most DocumentPages pages (100, the
// default), for a text of a few pages and one of 60 MiB. The large one must
// cost about what its first 100 pages cost (the rest is only counted, never
// laid out): target at most twice the time of a text that just fills them.
// Peak memory is shown beside it (a few ten MiB, never the text's size).
//
// Usage: text_layout_bench [MiB pages]   (default: 60 100)

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/FileCalls.h"
#include "base/UniqueFd.h"
#include "platform/qtprint/QtTextTypesetter.h"

namespace {

using Clock = std::chrono::steady_clock;

trevasse::base::UniqueFd textOf(std::size_t bytes) {
  trevasse::base::UniqueFd fd(::memfd_create("text", MFD_CLOEXEC));
  std::string chunk;
  for (int line = 1; chunk.size() < 1024 * 1024; ++line) {
    std::string text = "Line " + std::to_string(line) + " of a long text attachment ";
    text.resize(79, '.');
    chunk += text + "\n";
  }
  for (std::size_t written = 0; written < bytes; written += chunk.size()) {
    const std::size_t take = std::min(chunk.size(), bytes - written);
    if (trevasse::base::writeAll(fd.get(), std::string_view(chunk).substr(0, take))) std::exit(1);
  }
  return fd;
}

double secondsToTypeset(std::size_t bytes, int pages) {
  const trevasse::base::UniqueFd text = textOf(bytes);
  const trevasse::base::UniqueFd pdf(::memfd_create("pdf", MFD_CLOEXEC));
  trevasse::platform::QtTextTypesetter typesetter;
  const auto start = Clock::now();
  const auto typeset = typesetter.typeset(text.get(), pdf.get(), pages, "bench.txt");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (typeset.outcome.failed()) {
    std::fprintf(stderr, "%s\n", typeset.outcome.reason().c_str());
    std::exit(1);
  }
  std::printf("%10zu bytes: %.3f s, %llu lines left out, PDF %lld bytes\n", bytes, seconds,
              static_cast<unsigned long long>(typeset.linesLeftOut),
              static_cast<long long>(::lseek(pdf.get(), 0, SEEK_END)));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::size_t mebibytes = argc > 2 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 100;
  // About 64 rows of 80 characters fill an A4 page in 10-point Courier.
  const std::size_t filling = static_cast<std::size_t>(pages) * 64 * 80;
  const double full = secondsToTypeset(filling, pages);
  const double large = secondsToTypeset(mebibytes * 1024 * 1024, pages);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("large / full: %.2f (target <= 2); peak memory %ld MiB\n", large / full,
              usage.ru_maxrss / 1024);
  return large <= 2 * full + 0.05 ? 0 : 1;
}
