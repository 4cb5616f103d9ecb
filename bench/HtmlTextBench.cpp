// How long an HTML mail takes to become the text a reader sees, at 1 MB and
// 10 MB of each of the shapes that were once quadratic: list items, style
// blocks, a script that is never closed, and a table. For each it prints the
// cost per KB at both sizes and their ratio (target: the cost per KB at
// 10 MB at most 1.5 times that at 1 MB), then the peak memory of a 50 MB
// table (target: at most 64 MiB plus twice the input).
//
// Each case runs in a child process of its own, so that one case's peak
// memory is not another's, and a case that runs past the limit is stopped
// and reported as such instead of holding up the rest.
//
// Usage: html_text_bench [--limit SECONDS]   (default: 60)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "mailstore/html/HtmlText.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMegabyte = 1000 * 1000;

struct Shape {
  const char* name;
  std::string_view head;
  std::string_view unit;  // repeated until the document has its size
  std::string_view tail;
};

constexpr Shape kShapes[] = {
    {"list items", "<ul>", "<li>an item of the list\n", "</ul>"},
    {"style blocks", "", "<style>p { margin: 0; color: #333 }</style><p>a paragraph</p>\n", ""},
    {"unclosed script", "<p>before the script</p><script>", "var s = '<p>' + x + '</p>';\n", ""},
    {"table", "<table>", "<tr><td>cell</td><td>42</td></tr>\n", "</table>"},
};

std::string documentOf(const Shape& shape, std::size_t bytes) {
  std::string html;
  html.reserve(bytes + shape.unit.size() + shape.tail.size());
  html += shape.head;
  while (html.size() + shape.tail.size() < bytes) html += shape.unit;
  html += shape.tail;
  return html;
}

// One figure of /proc/self/status, in KiB ("VmRSS", "VmHWM").
long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::atol(line.c_str() + length + 1);
    }
  }
  return -1;
}

// Makes VmHWM start again from the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  double seconds = 0;         // the best of the runs
  std::size_t textBytes = 0;  // what the reader sees
  long peakKib = 0;           // VmHWM above the size before the input was built
  long conversionKib = 0;     // VmHWM above the size with the input built
  std::size_t inputBytes = 0;
};

Figures measure(const Shape& shape, std::size_t bytes) {
  Figures figures;
  resetPeak();
  const long before = statusKib("VmRSS");
  const std::string html = documentOf(shape, bytes);
  figures.inputBytes = html.size();
  resetPeak();
  const long withInput = statusKib("VmRSS");
  double best = 1e9;
  double spent = 0;
  for (int run = 0; run < 3 && (run == 0 || spent < 1.0); ++run) {
    const Clock::time_point start = Clock::now();
    const std::string text = trevasse::mailstore::plainTextOfHtml(html);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::min(best, seconds);
    spent += seconds;
    if (run == 0) {
      const long peak = statusKib("VmHWM");
      figures.peakKib = peak - before;
      figures.conversionKib = peak - withInput;
    }
    figures.textBytes = text.size();
  }
  figures.seconds = best;
  return figures;
}

// The figures of one case, measured in a child process; none when the child
// ran past the limit or failed.
std::optional<Figures> inChild(const Shape& shape, std::size_t bytes, int limitSeconds) {
  int channel[2];
  if (::pipe(channel) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    ::close(channel[0]);
    const Figures figures = measure(shape, bytes);
    const bool written = ::write(channel[1], &figures, sizeof figures) == sizeof figures;
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  pollfd ready{channel[0], POLLIN, 0};
  std::optional<Figures> figures;
  if (::poll(&ready, 1, limitSeconds * 1000) == 1) {
    Figures read;
    if (::read(channel[0], &read, sizeof read) == sizeof read) figures = read;
  } else {
    ::kill(child, SIGKILL);
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return figures;
}

double microsecondsPerKb(const Figures& figures) {
  return figures.seconds * 1e6 / (static_cast<double>(figures.inputBytes) / 1000.0);
}

void printCase(const Shape& shape, std::size_t bytes, const std::optional<Figures>& figures,
               int limitSeconds) {
  std::printf("%-16s %3zu MB: ", shape.name, bytes / kMegabyte);
  if (!figures) {
    std::printf("stopped after %d s\n", limitSeconds);
    return;
  }
  std::printf("%8.3f s, %8.2f us/KB, text %6.2f MB, peak +%ld MiB\n", figures->seconds,
              microsecondsPerKb(*figures), static_cast<double>(figures->textBytes) / 1e6,
              figures->conversionKib / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int limitSeconds = 60;
  if (argc == 3 && std::strcmp(argv[1], "--limit") == 0) {
    limitSeconds = std::max(1, std::atoi(argv[2]));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: html_text_bench [--limit SECONDS]\n");
    return 2;
  }

  for (const Shape& shape : kShapes) {
    const std::optional<Figures> small = inChild(shape, kMegabyte, limitSeconds);
    printCase(shape, kMegabyte, small, limitSeconds);
    const std::optional<Figures> large = inChild(shape, 10 * kMegabyte, limitSeconds);
    printCase(shape, 10 * kMegabyte, large, limitSeconds);
    if (small && large) {
      std::printf("%-16s ratio of the cost per KB, 10 MB to 1 MB: %.2f (target: at most 1.5)\n",
                  shape.name, microsecondsPerKb(*large) / microsecondsPerKb(*small));
    }
  }

  const Shape& table = kShapes[3];
  const std::optional<Figures> big = inChild(table, 50 * kMegabyte, limitSeconds);
  if (!big) {
    std::printf("table 50 MB: stopped after %d s\n", limitSeconds);
    return 0;
  }
  const double inputMib = static_cast<double>(big->inputBytes) / (1024.0 * 1024.0);
  std::printf(
      "table 50 MB: %.3f s, peak memory +%ld MiB with the input (%.0f MiB) counted, +%ld MiB "
      "for the conversion (target: at most %.0f MiB)\n",
      big->seconds, big->peakKib / 1024, inputMib, big->conversionKib / 1024, 64 + 2 * inputMib);
  return 0;
}
