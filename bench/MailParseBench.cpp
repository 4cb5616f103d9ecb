// How long parsing takes for the two kinds of hostile mail that were once
// quadratic, at three sizes each: an HTML body of nothing but "&lt;"
// (entities were replaced one at a time), and a body of Content-Type lines
// without a "/" (the nesting count searched the rest of the message for one
// after every such line). Each size doubles the one before, so the time
// should double too, and a 2.5 MB body take at most half a second.
//
// Usage: mail_parse_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "mailstore/MailParser.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string htmlOfEntities(std::size_t bytes) {
  std::string message =
      "From: a@example.com\nSubject: entities\nMIME-Version: 1.0\n"
      "Content-Type: text/html; charset=utf-8\n\n<p>";
  const std::size_t start = message.size();
  while (message.size() - start < bytes) message += "&lt;";
  return message + "</p>\n";
}

std::string typeLines(std::size_t bytes) {
  std::string message = "From: a@example.com\nSubject: types\n\n";
  const std::size_t start = message.size();
  while (message.size() - start < bytes) message += "Content-Type: text\n";
  return message;
}

// The best of three parses, in seconds.
double seconds(const std::string& message) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const Clock::time_point start = Clock::now();
    const trevasse::mailstore::ParsedMessage parsed = trevasse::mailstore::parseMessage(message);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (!parsed.refusal.empty()) std::printf("  refused: %s\n", parsed.refusal.c_str());
  }
  return best;
}

void series(const char* what, std::string (*make)(std::size_t), const std::size_t (&sizes)[3]) {
  for (const std::size_t size : sizes) {
    const std::string message = make(size);
    std::printf("%-32s %5.2f MB: %7.3f s\n", what, static_cast<double>(size) / 1e6,
                seconds(message));
  }
}

}  // namespace

int main() {
  series("HTML body of \"&lt;\"", htmlOfEntities, {400000, 800000, 1600000});
  series("Content-Type lines without \"/\"", typeLines, {640000, 1280000, 2560000});
  const double hostile = seconds(htmlOfEntities(2500000));
  std::printf("HTML body of \"&lt;\", 2.5 MB: %.3f s (target: at most 0.5 s)\n", hostile);
  return 0;
}
