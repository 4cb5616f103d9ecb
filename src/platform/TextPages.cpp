#include "platform/TextPages.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "base/FileCalls.h"
#include "platform/TextCharset.h"
#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// The most of one line that is held at once; a longer line goes on as a new
// line. At about ninety characters a row that is some hundred rows, so a
// line without breaks still fills the pages it may have first.
constexpr std::size_t kLongestPiece = 32 * 1024;

// Reads a file line by line, a chunk at a time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line end; false at the end of the file or
  // when it cannot be read (error() then tells why).
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      const std::string_view rest = std::string_view(buffer_).substr(at_);
      const std::size_t end = rest.find('\n');
      if (end != std::string_view::npos && end <= kLongestPiece) {
        line.append(rest.substr(0, end));
        at_ += end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (rest.size() > kLongestPiece) {
        // A piece of a long line, cut where a character begins.
        std::size_t cut = kLongestPiece;
        while (cut > kLongestPiece - 4 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80)
          --cut;
        line.append(rest.substr(0, cut));
        at_ += cut;
        return true;
      }
      if (atEnd_) {
        if (rest.empty()) return false;
        line.append(rest);
        at_ = buffer_.size();
        return true;
      }
      fill();
      if (error_) return false;
    }
  }

  // How many lines the file holds after those that next() gave.
  std::uint64_t linesLeft() {
    std::uint64_t lines = 0;
    bool open = false;  // a line has begun that no line end has ended yet
    for (;;) {
      const std::string_view rest = std::string_view(buffer_).substr(at_);
      lines += static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
      if (!rest.empty()) open = rest.back() != '\n';
      at_ = buffer_.size();
      if (atEnd_ || error_) return lines + (open ? 1 : 0);
      fill();
    }
  }

  [[nodiscard]] const std::error_code& error() const { return error_; }

 private:
  void fill() {
    buffer_.erase(0, at_);
    at_ = 0;
    const std::size_t before = buffer_.size();
    error_ = base::readUpTo(fd_, offset_, kReadBytes, buffer_);
    const std::size_t got = buffer_.size() - before;
    offset_ += got;
    if (got < kReadBytes) atEnd_ = true;
  }

  int fd_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t at_ = 0;
  bool atEnd_ = false;
  std::error_code error_;
};

}  // namespace

std::string linesLeftOutCount(std::uint64_t lines) {
  return countedText(lines) + (lines == 1 ? " more line not printed" : " more lines not printed");
}

std::string linesLeftOutText(std::uint64_t lines) { return "\u2026 " + linesLeftOutCount(lines); }

TextPrinted printTextWithin(LinePrinter& printer, int fd, int pages,
                            const std::function<bool()>& stopped) {
  printer.setFontName("Courier New");
  printer.setFontSize(10);
  printer.setFontBold(false);
  printer.setFontUnderline(false);

  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  LineReader reader(fd);
  std::string line;
  std::uint64_t left = 0;
  while (reader.next(line)) {
    if (stopped && stopped())
      return {base::Outcome::transient("the layout of the text was stopped")};
    if (pages <= 0) {
      printer.printLine(textAsUtf8(line));
      continue;
    }
    // One row stays free for the mark of a cut.
    const std::size_t room = printer.rowsLeft(pages);
    if (room <= 1) {
      left = 1 + reader.linesLeft();
      break;
    }
    const std::size_t cut =
        printer.printLineWithin(textAsUtf8(line), room == kAll ? kAll : room - 1);
    if (cut > 0) {
      left = cut + reader.linesLeft();
      break;
    }
  }
  if (reader.error()) {
    return {base::Outcome::transient("cannot be read: " + reader.error().message())};
  }
  if (left > 0) printer.printLine(linesLeftOutText(left));
  return {.linesLeftOut = left};
}

}  // namespace trevasse::platform
