#include "platform/cups/TiffToPdf.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileCalls.h"
#include "base/UniqueFd.h"
#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

// libtiff would otherwise print its complaints on standard error. They are
// kept instead: the first one of the file for a file that cannot be opened,
// and the first one since the current page began, which marks that page as
// damaged. libtiff reads past much damage (a code word it cannot decode, a
// strip cut short) and only complains, and a page that lost part of itself on
// the way is not printed as if it were whole.
struct TiffMessages {
  std::string firstError;
  std::string pageError;
  // A fax decoder that runs out of data says so only as a warning, and gives
  // white lines for the rest of the page.
  std::string pageCutShort;

  void startPage() {
    pageError.clear();
    pageCutShort.clear();
  }

  [[nodiscard]] std::string pageDamage() const {
    return pageError.empty() ? pageCutShort : pageError;
  }
};

std::string messageText(const char* module, const char* format, va_list args) {
  std::array<char, 512> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  std::string message = text.data();
  if (message.empty() && module != nullptr) message = module;
  return message;
}

__attribute__((format(printf, 4, 0))) int keepTiffError(TIFF* /*tif*/, void* data,
                                                        const char* module, const char* format,
                                                        va_list args) {
  auto* messages = static_cast<TiffMessages*>(data);
  const std::string message = messageText(module, format, args);
  if (messages->firstError.empty()) messages->firstError = message;
  if (messages->pageError.empty()) messages->pageError = message;
  return 1;  // handled: the process-wide handler stays silent
}

__attribute__((format(printf, 4, 0))) int keepTiffWarning(TIFF* /*tif*/, void* data,
                                                          const char* module, const char* format,
                                                          va_list args) {
  auto* messages = static_cast<TiffMessages*>(data);
  const std::string message = messageText(module, format, args);
  if (message.find("Premature EOF") != std::string::npos && messages->pageCutShort.empty()) {
    messages->pageCutShort = message;
  }
  return 1;
}

// No single allocation libtiff makes for one of our pages comes near this; a
// damaged or hostile file that asks for more is refused instead of being
// allowed to exhaust memory.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{256} * 1024 * 1024;

// The pixels the RGBA reader decodes at a time: 16 MiB of raster.
constexpr std::uint64_t kRgbaBandPixels = std::uint64_t{4} * 1024 * 1024;

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// An unsigned number as the file stores it, in its byte order.
std::uint64_t storedNumber(std::string_view bytes, bool bigEndian) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[bigEndian ? i : bytes.size() - 1 - i]);
    number = (number << 8) | byte;
  }
  return number;
}

// The refusal of a TIFF one of whose first `pages` pages has more than
// kMaxTiffPageTags tags, found from the file's own bytes before libtiff
// reads any page (it reads the first as it opens the file). Each page's
// description starts with the count of its tags and ends with where the
// next one is; the walk follows that chain, in classic TIFF and BigTIFF of
// either byte order, and stops at a page it has been to before, so a chain
// that loops ends too. What is no TIFF, or breaks off, is left for libtiff
// to name. A failure to read is a refusal for now.
std::optional<base::Outcome> crowdedPageRefusal(int fd, std::size_t pages) {
  const auto unreadable = [] { return base::Outcome::transient("the TIFF could not be read"); };
  struct stat info {};
  std::string header;
  if (::fstat(fd, &info) != 0 || base::readUpTo(fd, 0, 16, header)) return unreadable();
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  if (header.size() < 8 || (header.compare(0, 2, "II") != 0 && header.compare(0, 2, "MM") != 0))
    return std::nullopt;
  const bool bigEndian = header[0] == 'M';
  const auto number = [bigEndian](std::string_view bytes) {
    return storedNumber(bytes, bigEndian);
  };
  const std::string_view head(header);
  const std::uint64_t version = number(head.substr(2, 2));
  // A BigTIFF says that its offsets take eight bytes, and then two zero bytes.
  const bool bigTiff = version == 43 && head.size() == 16 && number(head.substr(4, 2)) == 8 &&
                       number(head.substr(6, 2)) == 0;
  if (version != 42 && !bigTiff) return std::nullopt;
  const std::size_t countBytes = bigTiff ? 8 : 2;
  const std::size_t entryBytes = bigTiff ? 20 : 12;
  const std::size_t offsetBytes = bigTiff ? 8 : 4;

  std::uint64_t at = number(head.substr(bigTiff ? 8 : 4, offsetBytes));
  std::vector<std::uint64_t> visited;
  for (std::size_t page = 1; page <= pages && at != 0; ++page) {
    if (std::find(visited.begin(), visited.end(), at) != visited.end()) break;
    visited.push_back(at);
    std::string field;
    if (at >= fileSize || fileSize - at < countBytes) break;
    if (base::readUpTo(fd, at, countBytes, field)) return unreadable();
    const std::uint64_t tags = number(field);
    if (tags > kMaxTiffPageTags) {
      return base::Outcome::permanent("page " + std::to_string(page) + " of the TIFF has " +
                                      countedText(tags) + " tags, more than the " +
                                      countedText(kMaxTiffPageTags) + " one page may have");
    }
    // Within the file, with at most kMaxTiffPageTags entries: no overflow.
    const std::uint64_t next = at + countBytes + tags * entryBytes;
    if (next >= fileSize || fileSize - next < offsetBytes) break;
    field.clear();
    if (base::readUpTo(fd, next, offsetBytes, field)) return unreadable();
    at = number(field);
  }
  return std::nullopt;
}

// A length as PDF writes it: locale-independent, at most four decimals, cut
// rather than rounded, so that an image drawn at its own size never comes
// out a fraction larger than the space it was measured for.
std::string pdfNumber(double value) {
  std::array<char, 64> text{};
  const double cut = std::floor(value * 10000.0) / 10000.0;
  const auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), cut, std::chars_format::fixed, 4);
  if (error != std::errc{}) return "0";
  std::string result(text.data(), end);
  while (result.back() == '0') result.pop_back();
  if (result.back() == '.') result.pop_back();
  return result == "-0" ? "0" : result;
}

// Text as a PDF string in the standard fonts' encoding: printable ASCII, with
// the string's delimiters and its escape character escaped.
std::string pdfString(std::string_view text) {
  std::string string = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') string += '\\';
    string += (c >= ' ' && c <= '~') ? c : '?';
  }
  return string + ")";
}

// Writes the objects of a PDF one after the other and its cross-reference
// table at the end. Write errors stick to the stream and are checked once, in
// finish().
class PdfWriter {
 public:
  explicit PdfWriter(std::FILE* out) : out_(out) {
    // The second line's high bytes mark the file as binary for any transfer.
    write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  }

  int reserveObject() {
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size());
  }

  void beginObject(int number) {
    offsets_[static_cast<std::size_t>(number) - 1] = offset_;
    write(std::to_string(number) + " 0 obj\n");
  }

  void endObject() { write("endobj\n"); }

  // Object `number`: a stream of `content` with its length.
  void writeStreamObject(int number, const std::string& content) {
    beginObject(number);
    write("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
          "endstream\n");
    endObject();
  }

  void write(std::string_view text) { writeBytes(text.data(), text.size()); }

  void writeBytes(const void* data, std::size_t size) {
    if (size == 0) return;
    offset_ += std::fwrite(data, 1, size, out_);
  }

  [[nodiscard]] std::uint64_t offset() const { return offset_; }

  // Ends the file with its cross-reference table and trailer; false when
  // anything could not be written. An object reserved but never written (an
  // image given up half-way) is listed as free.
  bool finish(int root) {
    const std::uint64_t xref = offset_;
    write("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    for (const std::uint64_t at : offsets_) {
      std::array<char, 32> entry{};
      std::snprintf(entry.data(), entry.size(),
                    at == 0 ? "%010llu 00001 f \n" : "%010llu 00000 n \n",
                    static_cast<unsigned long long>(at));
      write(entry.data());
    }
    write("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " +
          std::to_string(root) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return std::fflush(out_) == 0 && std::ferror(out_) == 0;
  }

 private:
  std::FILE* out_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint64_t> offsets_;  // by object number - 1
};

// Compresses rows into one Flate stream, written as it fills.
class FlateStream {
 public:
  explicit FlateStream(PdfWriter& pdf) : pdf_(pdf) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = deflateInit(&stream_, Z_DEFAULT_COMPRESSION) == Z_OK;
  }
  ~FlateStream() { deflateEnd(&stream_); }
  FlateStream(const FlateStream&) = delete;
  FlateStream& operator=(const FlateStream&) = delete;

  void add(const unsigned char* data, std::size_t size) { run(data, size, Z_NO_FLUSH); }

  // Flushes what is left; false when zlib failed.
  bool finish() {
    run(nullptr, 0, Z_FINISH);
    return ok_;
  }

  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  void run(const unsigned char* data, std::size_t size, int flush) {
    if (!ok_) return;
    // zlib never writes through next_in; its interface merely predates const.
    stream_.next_in =
        const_cast<unsigned char*>(data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    stream_.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    do {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      const std::size_t produced = buffer_.size() - stream_.avail_out;
      pdf_.writeBytes(buffer_.data(), produced);
      written_ += produced;
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }

  PdfWriter& pdf_;
  z_stream stream_{};
  bool ok_ = false;
  std::uint64_t written_ = 0;
  std::array<unsigned char, 64 * 1024> buffer_{};
};

// The dots per inch of the current page in each direction. A page without a
// usable resolution came from a fax machine as likely as not, so it is taken
// as a fax page would be: 204 by 196 dpi when it is a fax line's 1728 pixels
// wide, else 200 dpi (`guessed` says so). One given without a unit is taken
// in inches, since the writers that leave the unit out mean dots per inch,
// and the ratio of the two is what keeps a fax page's shape either way.
struct Resolution {
  double x = 200;
  double y = 200;
  bool guessed = false;
};

// A fax line at the standard 204 dpi.
constexpr std::uint32_t kFaxLinePixels = 1728;

Resolution resolutionOf(TIFF* tif, std::uint32_t width) {
  const auto usable = [](float value) {
    return std::isfinite(value) && value >= 1.0F && value <= 100000.0F;
  };
  float x = 0;
  float y = 0;
  const bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 && usable(x);
  const bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1 && usable(y);
  if (!hasX && !hasY) {
    if (width == kFaxLinePixels) return {.x = 204, .y = 196, .guessed = true};
    return {.guessed = true};
  }
  if (!hasX) x = y;
  if (!hasY) y = x;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  const double perInch = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
  return {x * perInch, y * perInch};
}

// A sheet that a scheduler could not have meant (none, or one of a square
// kilometre) is replaced by A4, and margins that leave nothing to print on
// are taken as none.
Sheet usableSheet(const Sheet& sheet) {
  constexpr double kLargestSide = 14400;  // 200 inches
  const auto usable = [](double side) {
    return std::isfinite(side) && side >= 72 && side <= kLargestSide;
  };
  if (!usable(sheet.width) || !usable(sheet.height)) return {};
  Sheet checked = sheet;
  for (double* margin : {&checked.left, &checked.bottom, &checked.right, &checked.top}) {
    if (!std::isfinite(*margin) || *margin < 0) *margin = 0;
  }
  if (checked.left + checked.right >= checked.width ||
      checked.top + checked.bottom >= checked.height) {
    return {.width = checked.width, .height = checked.height};
  }
  return checked;
}

// How much a page of `width` by `height` points is shrunk to fit the
// printable part of the sheet: 1 when it fits, as it is; never more.
double scaleToFit(const Sheet& sheet, double width, double height) {
  const double printableWidth = sheet.width - sheet.left - sheet.right;
  const double printableHeight = sheet.height - sheet.top - sheet.bottom;
  return std::min({1.0, printableWidth / width, printableHeight / height});
}

// How the rows of a decoded page become image samples in the PDF.
struct DecodedLayout {
  std::string colourSpace;  // a PDF colour space
  int bitsPerComponent = 8;
  bool invert = false;              // white is 0 in the TIFF: a /Decode [1 0]
  std::uint16_t samplesUsed = 1;    // colour samples per pixel that go into the PDF
  std::uint16_t samplesStored = 1;  // samples per pixel in the TIFF's rows
};

// How a page failed, in words that follow "page 2 of 3 could not be read: ".
// `endsAll` is set when not the page is to blame but the PDF (it could not be
// written, or grew too large), which ends the whole conversion.
struct PageFailure {
  std::string why;
  std::optional<base::Outcome> endsAll{};
};

class Converter {
 public:
  Converter(TIFF* tif, TiffMessages& messages, std::FILE* out, const Sheet& sheet,
            const TiffLimits& limits, const ConversionControl& control)
      : tif_(tif),
        messages_(messages),
        pdf_(out),
        sheet_(usableSheet(sheet)),
        limits_(limits),
        control_(control) {
    limits_.pages = std::min(limits_.pages, kMaxTiffPages);
  }

  TiffConversion run() {
    messages_.startPage();
    const tdir_t count = TIFFNumberOfDirectories(tif_);
    // A chain of pages that breaks off (a file cut short, a loop) still
    // gives the pages before the break; a sheet at the end tells of the rest.
    const std::string chainBroken = messages_.pageError;
    if (count == 0) return refused("the TIFF holds no page");
    if (count > limits_.pages) {
      return refused("the TIFF has " + std::to_string(count) + " pages, more than the limit of " +
                     std::to_string(limits_.pages));
    }
    if (std::optional<base::Outcome> refusal = overPixelBudget(count)) return {*refusal};

    const int catalog = pdf_.reserveObject();
    const int pages = pdf_.reserveObject();
    std::vector<int> kids;
    std::string firstFailure;
    tdir_t unreadable = 0;
    for (tdir_t page = 0; page < count; ++page) {
      if (stopRequested()) return {stoppedOutcome()};
      if (control_.pageBegins) control_.pageBegins(std::size_t{page} + 1, count);
      messages_.startPage();
      PageFailure failure;
      int kid = 0;
      if (!goToPage(page)) {
        failure.why = damagedText("its description cannot be read");
      } else {
        kid = writePage(page, pages, failure);
      }
      if (failure.endsAll) return {*failure.endsAll};
      if (kid == 0) {
        const std::string note = "page " + std::to_string(page + 1) + " of " +
                                 std::to_string(count) + " could not be read: " + failure.why;
        if (firstFailure.empty()) firstFailure = note;
        notes_.push_back(note);
        ++unreadable;
        kid = writeNoticePage(pages, note);
      }
      kids.push_back(kid);
      if (pdf_.offset() > limits_.pdfBytes) return refused(pdfTooLarge());
    }
    if (unreadable == count) {
      return refused(count == 1 ? firstFailure
                                : "none of the TIFF's " + std::to_string(count) +
                                      " pages could be read; " + firstFailure);
    }
    if (!chainBroken.empty()) {
      const std::string note = "the TIFF is damaged after page " + std::to_string(count) +
                               ": any further pages could not be read (" + chainBroken + ")";
      notes_.push_back(note);
      kids.push_back(writeNoticePage(pages, note));
    }

    pdf_.beginObject(catalog);
    pdf_.write("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>\n");
    pdf_.endObject();
    pdf_.beginObject(pages);
    std::string list;
    for (const int kid : kids) list += std::to_string(kid) + " 0 R ";
    pdf_.write("<< /Type /Pages /Count " + std::to_string(kids.size()) + " /Kids [ " + list +
               "] >>\n");
    pdf_.endObject();
    if (!pdf_.finish(catalog)) return {base::Outcome::transient("the PDF could not be written")};
    if (shrunk_.pages > 0) notes_.push_back(shrunk_.note());
    return {base::Outcome::done(), kids.size(), notes_};
  }

 private:
  static TiffConversion refused(std::string why) {
    return {base::Outcome::permanent(std::move(why))};
  }

  [[nodiscard]] bool stopRequested() const { return control_.stopped && control_.stopped(); }

  static base::Outcome stoppedOutcome() {
    return base::Outcome::transient("the conversion of the TIFF was stopped");
  }

  // Whether the conversion is to end now; the failure then says so.
  bool stopping(PageFailure& failure) const {
    if (!stopRequested()) return false;
    failure = {.why = "stopped", .endsAll = stoppedOutcome()};
    return true;
  }

  [[nodiscard]] std::string pdfTooLarge() const {
    return "the PDF made of the TIFF would be larger than the " + countedText(limits_.pdfBytes) +
           " bytes one fax may take";
  }

  // `what`, with libtiff's complaint about the page when it made one.
  [[nodiscard]] std::string damagedText(const std::string& what) const {
    const std::string damage = messages_.pageDamage();
    return damage.empty() ? what : what + " (" + damage + ")";
  }

  // Reads the description of page `page`. Pages are visited in order, and
  // the next one is read on from the current one: going to a page by its
  // number walks the chain from the first page each time, which for a
  // thousand pages is half a million reads.
  bool goToPage(tdir_t page) {
    if (page > 0 && TIFFCurrentDirectory(tif_) == page - 1 && TIFFReadDirectory(tif_) == 1 &&
        TIFFCurrentDirectory(tif_) == page) {
      return true;
    }
    return TIFFSetDirectory(tif_, page) == 1;
  }

  static bool tooLarge(std::uint32_t width, std::uint32_t height) {
    return width > kMaxTiffPageSide || height > kMaxTiffPageSide ||
           std::uint64_t{width} * height > kMaxTiffPagePixels;
  }

  // The refusal of a TIFF whose pages would take more pixels to decode than
  // one fax may cost. A page too large to be decoded at all costs nothing.
  // Reading a thousand pages' descriptions can take seconds, so a stop asked
  // for meanwhile ends the count as it ends the conversion.
  std::optional<base::Outcome> overPixelBudget(tdir_t count) {
    std::uint64_t total = 0;
    for (tdir_t page = 0; page < count; ++page) {
      if (stopRequested()) return stoppedOutcome();
      if (!goToPage(page)) continue;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
      if (!tooLarge(width, height)) total += std::uint64_t{width} * height;
    }
    if (total <= limits_.pixels) return std::nullopt;
    return base::Outcome::permanent("the TIFF's " + std::to_string(count) + " pages have " +
                                    countedText(total) + " pixels together, more than the " +
                                    countedText(limits_.pixels) + " one fax may have");
  }

  // Writes one page with its image and content stream; returns the page's
  // object number, or 0 with `failure` set when the page cannot be printed.
  int writePage(tdir_t page, int parent, PageFailure& failure) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) {
      failure.why = "it has no pixels";
      return 0;
    }
    if (tooLarge(width, height)) {
      failure.why = "it is too large (" + std::to_string(width) + " by " + std::to_string(height) +
                    " pixels)";
      return 0;
    }

    const int image = pdf_.reserveObject();
    if (!writeImage(image, width, height, failure)) return 0;
    if (!messages_.pageDamage().empty()) {
      // The image is written but no page shows it; it stays in the file
      // unused.
      failure.why = damagedText("it is damaged");
      return 0;
    }

    const Resolution resolution = resolutionOf(tif_, width);
    if (resolution.guessed) {
      notes_.push_back("page " + std::to_string(page + 1) +
                       " gives no resolution: taken as a fax page at " + pdfNumber(resolution.x) +
                       " x " + pdfNumber(resolution.y) + " dpi");
    }
    const double pageWidth = width * 72.0 / resolution.x;
    const double pageHeight = height * 72.0 / resolution.y;
    const double scale = scaleToFit(sheet_, pageWidth, pageHeight);
    if (scale < 1) shrunk_.add(page, scale);
    const int contents = pdf_.reserveObject();
    // At its size in the top left corner of the printable area.
    const double drawnHeight = pageHeight * scale;
    pdf_.writeStreamObject(contents, "q " + pdfNumber(pageWidth * scale) + " 0 0 " +
                                         pdfNumber(drawnHeight) + " " + pdfNumber(sheet_.left) +
                                         " " + pdfNumber(sheet_.height - sheet_.top - drawnHeight) +
                                         " cm /Im0 Do Q\n");
    return writePageObject(parent, contents,
                           "/XObject << /Im0 " + std::to_string(image) + " 0 R >>");
  }

  int writePageObject(int parent, int contents, const std::string& resources) {
    const int pageObject = pdf_.reserveObject();
    pdf_.beginObject(pageObject);
    pdf_.write("<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 " +
               pdfNumber(sheet_.width) + " " + pdfNumber(sheet_.height) + "] /Resources << " +
               resources + " >> /Contents " + std::to_string(contents) + " 0 R >>\n");
    pdf_.endObject();
    return pageObject;
  }

  // A sheet in place of a page that could not be read, saying so, so that
  // whoever takes the fax from the printer knows a page is missing.
  int writeNoticePage(int parent, const std::string& text) {
    if (font_ == 0) {
      font_ = pdf_.reserveObject();
      pdf_.beginObject(font_);
      pdf_.write("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\n");
      pdf_.endObject();
    }
    // Lines of at most this many characters, broken at blanks, fit the
    // width of any sheet at 12 points.
    constexpr std::size_t kLineCharacters = 70;
    std::string content = "BT /F1 12 Tf 16 TL " + pdfNumber(sheet_.left + 54) + " " +
                          pdfNumber(sheet_.height - sheet_.top - 72) + " Td";
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t cut = rest.size();
      if (cut > kLineCharacters) {
        cut = rest.rfind(' ', kLineCharacters);
        if (cut == std::string_view::npos || cut == 0) cut = kLineCharacters;
      }
      content += " " + pdfString(rest.substr(0, cut)) + " Tj T*";
      rest.remove_prefix(cut);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    content += " ET\n";
    const int contents = pdf_.reserveObject();
    pdf_.writeStreamObject(contents, content);
    return writePageObject(parent, contents, "/Font << /F1 " + std::to_string(font_) + " 0 R >>");
  }

  bool writeImage(int image, std::uint32_t width, std::uint32_t height, PageFailure& failure) {
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if (TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
      // Fax writers sometimes leave it out; for bilevel pages the TIFF
      // convention is that 0 is white, and on others it cannot be guessed.
      if (bits != 1) {
        failure.why = "it does not say how its pixels are coloured";
        return false;
      }
      TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    }

    const bool grey =
        photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    if (grey && bits == 1 && samples == 1 && compression == COMPRESSION_CCITTFAX4 &&
        TIFFIsTiled(tif_) == 0 && TIFFNumberOfStrips(tif_) == 1) {
      std::uint32_t options = 0;
      TIFFGetField(tif_, TIFFTAG_GROUP4OPTIONS, &options);
      // Uncompressed mode is something PDF viewers rarely handle; such a page
      // takes the decoding path below instead.
      if ((options & GROUP4OPT_UNCOMPRESSED) == 0) {
        return writeGroup4(image, width, height, photometric == PHOTOMETRIC_MINISBLACK, failure);
      }
    }
    if (const std::optional<DecodedLayout> layout = directLayout(bits, samples, photometric)) {
      return writeDecoded(image, width, height, *layout, failure);
    }
    return writeThroughRgba(image, width, height, failure);
  }

  // How the rows libtiff decodes go into the PDF as they are; nothing for a
  // page that needs the RGBA reader (2, 4 or 16 bits, separate planes, tiles,
  // CMYK, other colour models).
  std::optional<DecodedLayout> directLayout(std::uint16_t bits, std::uint16_t samples,
                                            std::uint16_t photometric) {
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if ((bits != 1 && bits != 8) || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif_) != 0) {
      return std::nullopt;
    }
    DecodedLayout layout;
    layout.bitsPerComponent = bits;
    layout.samplesStored = samples;
    if (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) {
      if (bits == 1 && samples != 1) return std::nullopt;
      layout.colourSpace = "/DeviceGray";
      layout.invert = photometric == PHOTOMETRIC_MINISWHITE;
      return layout;
    }
    if (photometric == PHOTOMETRIC_RGB && bits == 8 && samples >= 3) {
      layout.colourSpace = "/DeviceRGB";
      layout.samplesUsed = 3;
      return layout;
    }
    if (photometric == PHOTOMETRIC_YCBCR && bits == 8 && compression == COMPRESSION_JPEG &&
        samples == 3) {
      // libtiff turns JPEG's YCbCr into RGB rows when asked to.
      TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      layout.colourSpace = "/DeviceRGB";
      layout.samplesUsed = 3;
      return layout;
    }
    if (photometric == PHOTOMETRIC_PALETTE && samples == 1) {
      if (std::optional<std::string> colourSpace = paletteColourSpace(bits)) {
        layout.colourSpace = std::move(*colourSpace);
        return layout;
      }
    }
    return std::nullopt;
  }

  // The page's one Group 4 strip, as the fax machine coded it. It is decoded
  // once first, a row at a time, so that damage libtiff finds in it keeps the
  // page from being printed half blank.
  bool writeGroup4(int image, std::uint32_t width, std::uint32_t height, bool blackIs1,
                   PageFailure& failure) {
    if (!decodesWhole(height)) {
      if (!stopping(failure)) failure.why = damagedText("it is damaged");
      return false;
    }
    const tmsize_t size = TIFFRawStripSize(tif_, 0);
    if (size <= 0 || size > kMaxTiffAllocation) {
      failure.why = damagedText("it is damaged");
      return false;
    }
    std::vector<unsigned char> strip(static_cast<std::size_t>(size));
    if (TIFFReadRawStrip(tif_, 0, strip.data(), size) != size) {
      failure.why = damagedText("it is damaged");
      return false;
    }
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fillOrder);
    // PDF reads the code from the high bit of each byte first.
    if (fillOrder == FILLORDER_LSB2MSB) TIFFReverseBits(strip.data(), size);

    // The code's black runs are black on a white-is-zero page; on a
    // black-is-zero page they are its white, which BlackIs1 turns round.
    const std::string columns = std::to_string(width);
    const std::string rows = std::to_string(height);
    pdf_.beginObject(image);
    pdf_.write("<< /Type /XObject /Subtype /Image /Width " + columns + " /Height " + rows +
               " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms "
               "<< /K -1 "
               "/Columns " +
               columns + " /Rows " + rows + " /BlackIs1 " + (blackIs1 ? "true" : "false") +
               " >> /Length " + std::to_string(strip.size()) + " >>\nstream\n");
    pdf_.writeBytes(strip.data(), strip.size());
    pdf_.write("\nendstream\n");
    pdf_.endObject();
    return true;
  }

  // Whether every row of the page decodes without a complaint, into one
  // scratch row; false too once a stop is asked for.
  bool decodesWhole(std::uint32_t height) {
    const tmsize_t rowSize = TIFFScanlineSize(tif_);
    if (rowSize <= 0) return false;
    std::vector<unsigned char> row(static_cast<std::size_t>(rowSize));
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif_, row.data(), y, 0) < 0 || stopRequested()) return false;
    }
    return messages_.pageDamage().empty();
  }

  // An Indexed colour space from the page's colour map. The map's entries
  // are 16-bit; some writers store 8-bit values there, which shows as a map
  // without any entry above 255.
  std::optional<std::string> paletteColourSpace(std::uint16_t bits) {
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr)
      return std::nullopt;
    const std::size_t entries = std::size_t{1} << bits;
    bool eightBit = true;
    for (std::size_t i = 0; i < entries; ++i) {
      if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
    }
    const auto byte = [eightBit](std::uint16_t value) { return eightBit ? value : value >> 8; };
    std::string hex;
    for (std::size_t i = 0; i < entries; ++i) {
      for (const std::uint16_t value : {red[i], green[i], blue[i]}) {
        static constexpr std::string_view kDigits = "0123456789ABCDEF";
        const unsigned level = byte(value) & 0xFFU;
        hex += kDigits[level >> 4];
        hex += kDigits[level & 0xFU];
      }
    }
    return "[/Indexed /DeviceRGB " + std::to_string(entries - 1) + " <" + hex + ">]";
  }

  // The image object's dictionary and the start of its Flate stream, whose
  // length follows in object `length`.
  void beginFlateImage(int image, int length, std::uint32_t width, std::uint32_t height,
                       const DecodedLayout& layout) {
    pdf_.beginObject(image);
    pdf_.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
               std::to_string(height) + " /ColorSpace " + layout.colourSpace +
               " /BitsPerComponent " + std::to_string(layout.bitsPerComponent) +
               (layout.invert ? " /Decode [1 0]" : "") + " /Filter /FlateDecode /Length " +
               std::to_string(length) + " 0 R >>\nstream\n");
  }

  // Ends the image's stream and object, also one given up half-way (which no
  // page then shows), so that the objects after it stand whole. False when
  // the stream could not be compressed, which ends the conversion.
  bool endFlateImage(int length, FlateStream& flate, PageFailure& failure) {
    const bool compressed = flate.finish();
    pdf_.write("\nendstream\n");
    pdf_.endObject();
    pdf_.beginObject(length);
    pdf_.write(std::to_string(flate.written()) + "\n");
    pdf_.endObject();
    if (!compressed) {
      failure = {.why = "the PDF could not be compressed",
                 .endsAll = base::Outcome::transient("the PDF could not be compressed")};
    }
    return compressed;
  }

  // A page given up half-way: its image is closed, and `failure` says why.
  bool abandonImage(int length, FlateStream& flate, PageFailure& failure) {
    PageFailure closing;
    (void)endFlateImage(length, flate, closing);
    if (closing.endsAll) failure = closing;
    return false;
  }

  // Whether the PDF has grown past its limit; the failure says so.
  bool outgrown(PageFailure& failure) const {
    if (pdf_.offset() <= limits_.pdfBytes) return false;
    failure = {.why = pdfTooLarge(), .endsAll = base::Outcome::permanent(pdfTooLarge())};
    return true;
  }

  // Decodes the page row by row and embeds it with Flate; memory stays at
  // one row whatever the page's size.
  bool writeDecoded(int image, std::uint32_t width, std::uint32_t height,
                    const DecodedLayout& layout, PageFailure& failure) {
    const tmsize_t rowSize = TIFFScanlineSize(tif_);
    if (rowSize <= 0) {
      failure.why = damagedText("it is damaged");
      return false;
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(rowSize));
    std::vector<unsigned char> picked;
    const bool pick = layout.samplesUsed != layout.samplesStored;
    if (pick) picked.resize(std::size_t{width} * layout.samplesUsed);

    const int length = pdf_.reserveObject();
    beginFlateImage(image, length, width, height, layout);
    FlateStream flate(pdf_);
    // One row of the PDF image: whole bytes, padded at the end like TIFF rows.
    const std::size_t pdfRowSize =
        pick ? picked.size()
             : (std::size_t{width} * layout.samplesStored * layout.bitsPerComponent + 7) / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif_, row.data(), y, 0) < 0) {
        failure.why = damagedText("it is damaged");
        return abandonImage(length, flate, failure);
      }
      if (outgrown(failure) || stopping(failure)) return abandonImage(length, flate, failure);
      if (pick) {
        for (std::size_t x = 0; x < width; ++x) {
          for (std::size_t s = 0; s < layout.samplesUsed; ++s) {
            picked[x * layout.samplesUsed + s] = row[x * layout.samplesStored + s];
          }
        }
        flate.add(picked.data(), picked.size());
      } else {
        flate.add(row.data(), std::min(pdfRowSize, row.size()));
      }
    }
    return endFlateImage(length, flate, failure);
  }

  // Any page libtiff can decode at all, through its RGBA reader: 8-bit RGB
  // in the PDF, a band of rows at a time, with any transparency laid over
  // white paper.
  bool writeThroughRgba(int image, std::uint32_t width, std::uint32_t height,
                        PageFailure& failure) {
    std::array<char, 1024> problem{};
    TIFFRGBAImage reader{};
    if (TIFFRGBAImageOK(tif_, problem.data()) != 1 ||
        TIFFRGBAImageBegin(&reader, tif_, 0, problem.data()) != 1) {
      failure.why =
          damagedText(std::string("its pixels cannot be decoded (") + problem.data() + ")");
      return false;
    }
    const std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> ending(&reader,
                                                                          TIFFRGBAImageEnd);
    reader.req_orientation = ORIENTATION_TOPLEFT;
    const auto band =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kRgbaBandPixels / width, 1, height));
    std::vector<std::uint32_t> raster(std::size_t{width} * band);
    // A grey page stays grey: a third of the bytes for the print system.
    const bool grey = reader.photometric == PHOTOMETRIC_MINISBLACK ||
                      reader.photometric == PHOTOMETRIC_MINISWHITE;
    const std::size_t channels = grey ? 1 : 3;
    std::vector<unsigned char> row(std::size_t{width} * channels);

    const int length = pdf_.reserveObject();
    beginFlateImage(image, length, width, height,
                    {.colourSpace = grey ? "/DeviceGray" : "/DeviceRGB"});
    FlateStream flate(pdf_);
    for (std::uint32_t top = 0; top < height; top += band) {
      const std::uint32_t rows = std::min(band, height - top);
      reader.row_offset = static_cast<int>(top);
      reader.col_offset = 0;
      if (TIFFRGBAImageGet(&reader, raster.data(), width, rows) != 1) {
        failure.why = damagedText("it is damaged");
        return abandonImage(length, flate, failure);
      }
      if (outgrown(failure) || stopping(failure)) return abandonImage(length, flate, failure);
      for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint32_t* pixels = raster.data() + std::size_t{y} * width;
        for (std::size_t x = 0; x < width; ++x) {
          // The reader gives colours multiplied by their alpha already.
          const std::uint32_t pixel = pixels[x];
          const unsigned paper = 255U - TIFFGetA(pixel);
          const unsigned levels[] = {TIFFGetR(pixel), TIFFGetG(pixel), TIFFGetB(pixel)};
          for (std::size_t channel = 0; channel < channels; ++channel) {
            row[x * channels + channel] =
                static_cast<unsigned char>(std::min(255U, levels[channel] + paper));
          }
        }
        flate.add(row.data(), row.size());
      }
    }
    return endFlateImage(length, flate, failure);
  }

  TIFF* tif_;
  TiffMessages& messages_;
  PdfWriter pdf_;
  Sheet sheet_;
  TiffLimits limits_;
  const ConversionControl& control_;
  int font_ = 0;  // the notice pages' font object, once written
  std::vector<std::string> notes_;

  // The pages shrunk to fit the paper, told in one line however many there
  // are: a full-width fax on A4 is every page of it.
  struct Shrunk {
    std::size_t pages = 0;
    tdir_t first = 0;
    int smallest = 100;  // in per cent
    int largest = 0;

    void add(tdir_t page, double scale) {
      const int percent = static_cast<int>(scale * 100);
      if (pages++ == 0) first = page;
      smallest = std::min(smallest, percent);
      largest = std::max(largest, percent);
    }

    [[nodiscard]] std::string note() const {
      const std::string which = pages == 1 ? "page " + std::to_string(first + 1) + " is"
                                           : std::to_string(pages) + " pages are";
      const std::string at = smallest == largest ? std::to_string(smallest) + " %"
                                                 : std::to_string(smallest) + " % to " +
                                                       std::to_string(largest) + " %";
      return which + " larger than the paper: printed at " + at;
    }
  } shrunk_;
};

}  // namespace

TiffConversion TiffToPdf::convert(int tiffFd, int pdfFd, const Sheet& sheet,
                                  const TiffLimits& limits, const ConversionControl& control) {
  // libtiff closes the descriptor it reads, and the caller keeps its own.
  base::UniqueFd readFd(::dup(tiffFd));
  if (!readFd || ::lseek(readFd.get(), 0, SEEK_SET) != 0) {
    return {base::Outcome::transient("the TIFF could not be read")};
  }
  // Pages past the limit are never read: a TIFF with more is refused on
  // its count of pages, which libtiff takes without reading them.
  const std::size_t pagesRead = std::clamp<std::size_t>(limits.pages, 1, kMaxTiffPages);
  if (std::optional<base::Outcome> refusal = crowdedPageRefusal(readFd.get(), pagesRead)) {
    return {std::move(*refusal)};
  }

  TiffMessages messages;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepTiffError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), keepTiffWarning, &messages);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxTiffAllocation);
  // "m": read through the descriptor rather than a memory map, so a file
  // truncated meanwhile is a read error and not a crash.
  TiffHandle tif(TIFFFdOpenExt(readFd.get(), "attachment.tif", "rm", options.get()));
  if (!tif) {
    std::string why = "the TIFF cannot be read";
    if (!messages.firstError.empty()) why += " (" + messages.firstError + ")";
    return {base::Outcome::permanent(why)};
  }
  (void)readFd.release();  // libtiff closes it with the handle

  base::UniqueFd writeFd(::dup(pdfFd));
  std::unique_ptr<std::FILE, FileCloser> out(writeFd ? ::fdopen(writeFd.get(), "wb") : nullptr);
  if (!out) return {base::Outcome::transient("the PDF could not be written")};
  (void)writeFd.release();  // the stream closes it with itself
  TiffConversion result = Converter(tif.get(), messages, out.get(), sheet, limits, control).run();
  if (std::fclose(out.release()) != 0 && result.outcome.ok()) {
    return {base::Outcome::transient("the PDF could not be written")};
  }
  return result;
}

}  // namespace trevasse::platform
