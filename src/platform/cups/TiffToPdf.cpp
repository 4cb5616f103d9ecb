#include "platform/cups/TiffToPdf.h"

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
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace trevasse::platform {
namespace {

// libtiff would otherwise print its complaints on standard error; the first
// error becomes part of the refusal instead, and warnings are dropped.
struct TiffMessages {
  std::string firstError;
};

__attribute__((format(printf, 4, 0))) int keepTiffError(TIFF* /*tif*/, void* data,
                                                        const char* module, const char* format,
                                                        va_list args) {
  auto* messages = static_cast<TiffMessages*>(data);
  if (messages->firstError.empty()) {
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    messages->firstError = text.data();
    if (messages->firstError.empty() && module != nullptr) messages->firstError = module;
  }
  return 1;  // handled: the process-wide handler stays silent
}

int dropTiffWarning(TIFF* /*tif*/, void* /*data*/, const char* /*module*/, const char* /*format*/,
                    va_list /*args*/) {
  return 1;
}

// No single allocation libtiff makes for one of our pages comes near this; a
// damaged or hostile file that asks for more is refused instead of being
// allowed to exhaust memory.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{256} * 1024 * 1024;

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A length as PDF writes it: locale-independent, at most four decimals, cut
// rather than rounded. Renderers make a page of ceil(points * dpi / 72)
// pixels and stretch it over them, so a page rounded up by a fraction would
// gain a column of pixels and blur every one of them; cut, it stays exactly
// as many pixels wide as the image at the image's own resolution.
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

  void write(std::string_view text) { writeBytes(text.data(), text.size()); }

  void writeBytes(const void* data, std::size_t size) {
    if (size == 0) return;
    offset_ += std::fwrite(data, 1, size, out_);
  }

  [[nodiscard]] std::uint64_t offset() const { return offset_; }

  // Ends the file with its cross-reference table and trailer; false when
  // anything could not be written.
  bool finish(int root) {
    const std::uint64_t xref = offset_;
    write("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    for (const std::uint64_t at : offsets_) {
      std::array<char, 32> entry{};
      std::snprintf(entry.data(), entry.size(), "%010llu 00000 n \n",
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

// How the rows of a decoded page become image samples in the PDF.
struct DecodedLayout {
  std::string colourSpace;  // a PDF colour space
  int bitsPerComponent = 8;
  bool invert = false;              // white is 0 in the TIFF: a /Decode [1 0]
  std::uint16_t samplesUsed = 1;    // colour samples per pixel that go into the PDF
  std::uint16_t samplesStored = 1;  // samples per pixel in the TIFF's rows
};

class Converter {
 public:
  Converter(TIFF* tif, TiffMessages& messages, std::FILE* out, std::size_t maxPages)
      : tif_(tif), messages_(messages), pdf_(out), maxPages_(std::min(maxPages, kMaxTiffPages)) {}

  TiffConversion run() {
    const tdir_t count = TIFFNumberOfDirectories(tif_);
    if (count == 0) return unsupported("the TIFF holds no page");
    if (count > maxPages_) {
      return unsupported("the TIFF has " + std::to_string(count) +
                         " pages, more than the limit of " + std::to_string(maxPages_));
    }
    const int catalog = pdf_.reserveObject();
    const int pages = pdf_.reserveObject();
    std::vector<int> kids;
    for (tdir_t page = 0; page < count; ++page) {
      if (TIFFSetDirectory(tif_, page) != 1) return damaged(page);
      std::string why;
      const int kid = writePage(page, pages, why);
      if (kid == 0) return unsupported(why);
      kids.push_back(kid);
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
    return {base::Outcome::done(), kids.size(), notes_};
  }

 private:
  TiffConversion unsupported(std::string why) const {
    return {base::Outcome::permanent(std::move(why))};
  }

  TiffConversion damaged(tdir_t page) const { return unsupported(damagedText(page)); }

  std::string damagedText(tdir_t page) const {
    std::string text = "page " + std::to_string(page + 1) + " of the TIFF is damaged";
    if (!messages_.firstError.empty()) text += " (" + messages_.firstError + ")";
    return text;
  }

  static std::string pageName(tdir_t page) { return "page " + std::to_string(page + 1); }

  // Writes one page with its image and content stream; returns the page's
  // object number, or 0 with `why` set when the page cannot be printed.
  int writePage(tdir_t page, int parent, std::string& why) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0) {
      why = pageName(page) + " has no pixels";
      return 0;
    }
    if (width > kMaxTiffPageSide || height > kMaxTiffPageSide ||
        std::uint64_t{width} * height > kMaxTiffPagePixels) {
      why = pageName(page) + " is too large (" + std::to_string(width) + " by " +
            std::to_string(height) + " pixels)";
      return 0;
    }

    const int image = pdf_.reserveObject();
    if (!writeImage(page, image, width, height, why)) return 0;

    const Resolution resolution = resolutionOf(tif_, width);
    if (resolution.guessed) {
      notes_.push_back("page " + std::to_string(page + 1) +
                       " gives no resolution: taken as a fax page at " + pdfNumber(resolution.x) +
                       " x " + pdfNumber(resolution.y) + " dpi");
    }
    const std::string pageWidth = pdfNumber(width * 72.0 / resolution.x);
    const std::string pageHeight = pdfNumber(height * 72.0 / resolution.y);
    const std::string content = "q " + pageWidth + " 0 0 " + pageHeight + " 0 0 cm /Im0 Do Q\n";
    const int contents = pdf_.reserveObject();
    pdf_.beginObject(contents);
    pdf_.write("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
               "endstream\n");
    pdf_.endObject();

    const int pageObject = pdf_.reserveObject();
    pdf_.beginObject(pageObject);
    pdf_.write("<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 " +
               pageWidth + " " + pageHeight + "] /Resources << /XObject << /Im0 " +
               std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(contents) +
               " 0 R >>\n");
    pdf_.endObject();
    return pageObject;
  }

  bool writeImage(tdir_t page, int image, std::uint32_t width, std::uint32_t height,
                  std::string& why) {
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t photometric = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if (TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
      // Fax writers sometimes leave it out; for bilevel pages the TIFF
      // convention is that 0 is white.
      if (bits != 1) {
        why = pageName(page) + " does not say how its pixels are coloured";
        return false;
      }
      photometric = PHOTOMETRIC_MINISWHITE;
    }
    if (bits != 1 && bits != 8) {
      why = pageName(page) + " has " + std::to_string(bits) +
            " bits per sample; only 1-bit and 8-bit pages can be printed";
      return false;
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
        return writeGroup4(page, image, width, height, photometric == PHOTOMETRIC_MINISBLACK, why);
      }
    }

    if (planar != PLANARCONFIG_CONTIG) {
      why = pageName(page) + " keeps its colours in separate planes, which cannot be printed";
      return false;
    }
    if (TIFFIsTiled(tif_) != 0) {
      why = pageName(page) + " is stored in tiles, which cannot be printed";
      return false;
    }

    DecodedLayout layout;
    layout.bitsPerComponent = bits;
    layout.samplesStored = samples;
    if (grey) {
      layout.colourSpace = "/DeviceGray";
      layout.invert = photometric == PHOTOMETRIC_MINISWHITE;
      if (bits == 1 && samples != 1) {
        why = pageName(page) + " has extra samples on 1-bit pixels, which cannot be printed";
        return false;
      }
    } else if (photometric == PHOTOMETRIC_RGB && bits == 8 && samples >= 3) {
      layout.colourSpace = "/DeviceRGB";
      layout.samplesUsed = 3;
    } else if (photometric == PHOTOMETRIC_YCBCR && bits == 8 && compression == COMPRESSION_JPEG &&
               samples == 3) {
      // libtiff turns JPEG's YCbCr into RGB rows when asked to.
      TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      layout.colourSpace = "/DeviceRGB";
      layout.samplesUsed = 3;
    } else if (photometric == PHOTOMETRIC_PALETTE && samples == 1) {
      if (!paletteColourSpace(bits, layout.colourSpace)) {
        why = pageName(page) + " has a palette that cannot be read";
        return false;
      }
    } else {
      why = pageName(page) + " uses a colour model that cannot be printed (TIFF photometric " +
            std::to_string(photometric) + ", " + std::to_string(samples) + " samples of " +
            std::to_string(bits) + " bits)";
      return false;
    }
    return writeDecoded(page, image, width, height, layout, why);
  }

  // The page's one Group 4 strip, as the fax machine coded it.
  bool writeGroup4(tdir_t page, int image, std::uint32_t width, std::uint32_t height, bool blackIs1,
                   std::string& why) {
    const tmsize_t size = TIFFRawStripSize(tif_, 0);
    if (size <= 0 || size > kMaxTiffAllocation) {
      why = damagedText(page);
      return false;
    }
    std::vector<unsigned char> strip(static_cast<std::size_t>(size));
    if (TIFFReadRawStrip(tif_, 0, strip.data(), size) != size) {
      why = damagedText(page);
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

  // An Indexed colour space from the page's colour map. The map's entries
  // are 16-bit; some writers store 8-bit values there, which shows as a map
  // without any entry above 255.
  bool paletteColourSpace(std::uint16_t bits, std::string& colourSpace) {
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || red == nullptr)
      return false;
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
    colourSpace = "[/Indexed /DeviceRGB " + std::to_string(entries - 1) + " <" + hex + ">]";
    return true;
  }

  // Decodes the page row by row and embeds it with Flate; memory stays at
  // one row whatever the page's size.
  bool writeDecoded(tdir_t page, int image, std::uint32_t width, std::uint32_t height,
                    const DecodedLayout& layout, std::string& why) {
    const tmsize_t rowSize = TIFFScanlineSize(tif_);
    if (rowSize <= 0) {
      why = damagedText(page);
      return false;
    }
    std::vector<unsigned char> row(static_cast<std::size_t>(rowSize));
    std::vector<unsigned char> picked;
    const bool pick = layout.samplesUsed != layout.samplesStored;
    if (pick) picked.resize(std::size_t{width} * layout.samplesUsed);

    const int length = pdf_.reserveObject();
    pdf_.beginObject(image);
    pdf_.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
               std::to_string(height) + " /ColorSpace " + layout.colourSpace +
               " /BitsPerComponent " + std::to_string(layout.bitsPerComponent) +
               (layout.invert ? " /Decode [1 0]" : "") + " /Filter /FlateDecode /Length " +
               std::to_string(length) + " 0 R >>\nstream\n");
    FlateStream flate(pdf_);
    // One row of the PDF image: whole bytes, padded at the end like TIFF rows.
    const std::size_t pdfRowSize =
        pick ? picked.size()
             : (std::size_t{width} * layout.samplesStored * layout.bitsPerComponent + 7) / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif_, row.data(), y, 0) < 0) {
        why = damagedText(page);
        return false;
      }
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
    if (!flate.finish()) {
      why = "the PDF could not be compressed";
      return false;
    }
    pdf_.write("\nendstream\n");
    pdf_.endObject();
    pdf_.beginObject(length);
    pdf_.write(std::to_string(flate.written()) + "\n");
    pdf_.endObject();
    return true;
  }

  TIFF* tif_;
  TiffMessages& messages_;
  PdfWriter pdf_;
  std::size_t maxPages_;
  std::vector<std::string> notes_;
};

}  // namespace

TiffConversion TiffToPdf::convert(int tiffFd, int pdfFd, std::size_t maxPages) {
  // libtiff closes the descriptor it reads, and the caller keeps its own.
  base::UniqueFd readFd(::dup(tiffFd));
  if (!readFd || ::lseek(readFd.get(), 0, SEEK_SET) != 0) {
    return {base::Outcome::transient("the TIFF could not be read")};
  }

  TiffMessages messages;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepTiffError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropTiffWarning, nullptr);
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
  TiffConversion result = Converter(tif.get(), messages, out.get(), maxPages).run();
  if (std::fclose(out.release()) != 0 && result.outcome.ok()) {
    return {base::Outcome::transient("the PDF could not be written")};
  }
  // libtiff reads past some damage, a cut-off last page among it, and only
  // complains; a fax that lost part of itself on the way is not printed as
  // if it were whole.
  if (result.outcome.ok() && !messages.firstError.empty()) {
    return {base::Outcome::permanent("the TIFF is damaged (" + messages.firstError + ")")};
  }
  return result;
}

}  // namespace trevasse::platform
