#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cups/TiffToPdf.h"
#include "support/TempDir.h"
#include "support/cups/PageInk.h"
#include "support/cups/RunProgram.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::platform {
namespace {

using testing::Area;
using testing::TempDir;
using testing::TiffPage;

struct Box {
  double width = 0;
  double height = 0;
};

constexpr Sheet kLetter{.width = 612, .height = 792};
// Legal takes a whole standard fax page (1728 by 1100 at 204 x 98 dpi) at its size.
constexpr Sheet kLegal{.width = 612, .height = 1008};
constexpr Sheet kA4{};

// The sheet a page fills exactly, for tests of its pixels.
Sheet sheetOf(const TiffPage& page) {
  return {.width = page.width * 72.0 / page.xResolution,
          .height = page.height * 72.0 / page.yResolution};
}

class TiffToPdfTest : public ::testing::Test {
 protected:
  // Converts `pages`, written as a TIFF, into tmp/out.pdf.
  TiffConversion convert(const std::vector<TiffPage>& pages, const Sheet& sheet = {},
                         const TiffLimits& limits = {}) {
    testing::writeTiff(tiff(), pages);
    return convertFile(tiff(), sheet, limits);
  }

  TiffConversion convertFile(const std::filesystem::path& input, const Sheet& sheet = {},
                             const TiffLimits& limits = {}, const ConversionControl& control = {}) {
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(pdf().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const TiffConversion result = TiffToPdf::convert(in, out, sheet, limits, control);
    ::close(in);
    ::close(out);
    return result;
  }

  // Where the ink is on page `page`, rendered at 72 dpi so that a pixel is a
  // point.
  [[nodiscard]] Area inkOn(int page) const {
    const std::filesystem::path prefix = tmp_ / ("ink" + std::to_string(page));
    const auto [status, output] =
        testing::runProgram({"pdftoppm", "-f", std::to_string(page), "-l", std::to_string(page),
                             "-r", "72", "-gray", "-singlefile", pdf().string(), prefix.string()});
    EXPECT_EQ(status, 0) << output;
    return testing::inkArea(testing::readFile(prefix.string() + ".pgm"));
  }

  // The text on page `page`.
  [[nodiscard]] std::string textOn(int page) const {
    const auto [status, output] = testing::runProgram(
        {"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), pdf().string(), "-"});
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  [[nodiscard]] std::filesystem::path tiff() const { return tmp_ / "in.tif"; }
  [[nodiscard]] std::filesystem::path pdf() const { return tmp_ / "out.pdf"; }

  // The MediaBox of every page, as poppler reads the PDF.
  [[nodiscard]] std::vector<Box> mediaBoxes() const {
    const auto [status, output] =
        testing::runProgram({"pdfinfo", "-box", "-f", "1", "-l", "100000", pdf().string()});
    EXPECT_EQ(status, 0) << output;
    std::vector<Box> boxes;
    const std::regex line(R"(Page +\d+ MediaBox: +([-\d.]+) +([-\d.]+) +([-\d.]+) +([-\d.]+))");
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
      std::smatch match;
      if (std::regex_search(text, match, line)) {
        boxes.push_back(
            {std::stod(match[3]) - std::stod(match[1]), std::stod(match[4]) - std::stod(match[2])});
      }
    }
    return boxes;
  }

  // Page `page` rendered at its own resolution, so that one pixel of the
  // TIFF is one pixel of the picture: the rows of a PBM (1 is black), PGM or
  // PPM, without its header.
  // `mode` is "-mono", "-gray", or empty for colour.
  [[nodiscard]] std::string render(int page, const TiffPage& at, const std::string& mode) const {
    const std::filesystem::path prefix = tmp_ / ("page" + std::to_string(page));
    std::vector<std::string> argv = {"pdftoppm",
                                     "-f",
                                     std::to_string(page),
                                     "-l",
                                     std::to_string(page),
                                     "-rx",
                                     std::to_string(at.xResolution),
                                     "-ry",
                                     std::to_string(at.yResolution),
                                     "-singlefile"};
    if (!mode.empty()) argv.push_back(mode);
    argv.push_back(pdf().string());
    argv.push_back(prefix.string());
    const auto [status, output] = testing::runProgram(argv);
    EXPECT_EQ(status, 0) << output;
    const char* extension = mode == "-mono" ? ".pbm" : mode == "-gray" ? ".pgm" : ".ppm";
    return pictureRows(testing::readFile(prefix.string() + extension), at);
  }

  // The colours of the first image on page `page` as PDF defines them (its
  // samples through its colour space and Decode array), without rendering:
  // rows of red, green and blue.
  [[nodiscard]] std::string imageColours(int page, const TiffPage& at) const {
    const std::filesystem::path prefix = tmp_ / ("image" + std::to_string(page));
    const auto [status, output] =
        testing::runProgram({"pdfimages", "-f", std::to_string(page), "-l", std::to_string(page),
                             pdf().string(), prefix.string()});
    EXPECT_EQ(status, 0) << output;
    return pictureRows(testing::readFile(prefix.string() + "-000.ppm"), at);
  }

  // The rows of a PBM, PGM or PPM picture of `at`'s size, without the header.
  static std::string pictureRows(const std::string& picture, const TiffPage& at) {
    // The header: magic, width, height and (except PBM) the maximum, each
    // followed by one blank.
    std::istringstream header(picture);
    std::string magic;
    unsigned width = 0;
    unsigned height = 0;
    unsigned maximum = 0;
    header >> magic >> width >> height;
    if (magic != "P4") header >> maximum;
    EXPECT_EQ(width, at.width);
    EXPECT_EQ(height, at.height);
    return picture.substr(static_cast<std::size_t>(header.tellg()) + 1);
  }

  TempDir tmp_;
};

// A page all black, so that the ink on the sheet shows where the page is.
TiffPage black(TiffPage page) {
  page.pixels.assign(page.rowBytes() * page.height, 0xFF);
  return page;
}

// The Group 4 data a fax machine coded goes into the PDF byte for byte.
TEST_F(TiffToPdfTest, Group4PagesKeepTheirDataUnchanged) {
  TiffPage standard;  // 1728 x 1100 at 204 x 98 dpi
  TiffPage fine;
  fine.height = 2200;
  fine.yResolution = 196;
  TiffPage square;
  square.width = 1000;
  square.height = 1400;
  square.xResolution = 200;
  square.yResolution = 200;
  const TiffConversion result = convert({standard, fine, square});
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.reason();
  EXPECT_EQ(result.pages, 3U);
  // A fax line is a little wider than A4: one line for all such pages.
  EXPECT_EQ(result.notes,
            std::vector<std::string>{"2 pages are larger than the paper: printed at 97 %"});

  const std::string bytes = testing::readFile(pdf());
  const std::vector<std::string> strips = testing::rawFirstStrips(tiff());
  ASSERT_EQ(strips.size(), 3U);
  for (std::size_t page = 0; page < strips.size(); ++page) {
    EXPECT_GT(strips[page].size(), 1000U)
        << "page " << page + 1 << " is too blank to show anything";
    EXPECT_NE(bytes.find(strips[page]), std::string::npos)
        << "page " << page + 1 << "'s G4 data was changed";
  }
  EXPECT_NE(bytes.find("/K -1 /Columns 1728 /Rows 1100 /BlackIs1 false"), std::string::npos);
  EXPECT_EQ(bytes.find("/FlateDecode"), std::string::npos);
}

struct PlacementCase {
  const char* label{};
  TiffPage page{};
  Sheet sheet{};
  Area expected{};     // where the page's ink is on the sheet, in points
  const char* note{};  // what the log says; empty: nothing
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

TiffPage pageOf(std::uint32_t width, std::uint32_t height, float xResolution, float yResolution) {
  TiffPage page;
  page.width = width;
  page.height = height;
  page.xResolution = xResolution;
  page.yResolution = yResolution;
  return black(page);
}

class TiffPlacementTest : public TiffToPdfTest,
                          public ::testing::WithParamInterface<PlacementCase> {};

// Each page is laid on the queue's paper at the size it was sent, from its
// own resolution in each direction, in the top left corner of the printable
// area; a page larger than that area is scaled down evenly, a small one is
// never enlarged, and none is turned.
TEST_P(TiffPlacementTest, PageComesOutAtItsOwnSize) {
  const PlacementCase& c = GetParam();
  const TiffConversion result = convert({c.page}, c.sheet);
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.reason();
  EXPECT_EQ(result.notes,
            c.note == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.note});

  const std::vector<Box> boxes = mediaBoxes();
  ASSERT_EQ(boxes.size(), 1U);
  EXPECT_NEAR(boxes[0].width, c.sheet.width, 0.01);
  EXPECT_NEAR(boxes[0].height, c.sheet.height, 0.01);
  // Rendering at 72 dpi puts each edge within a pixel.
  const Area ink = inkOn(1);
  EXPECT_NEAR(ink.left, c.expected.left, 1.0);
  EXPECT_NEAR(ink.top, c.expected.top, 1.0);
  EXPECT_NEAR(ink.width, c.expected.width, 1.5);
  EXPECT_NEAR(ink.height, c.expected.height, 1.5);
}

// A fax line is 1728 pixels at 204 dpi: 609.9 points, a little wider than A4
// (595.3) and a little narrower than Letter (612).
constexpr double kFaxLine = 1728 * 72.0 / 204;

INSTANTIATE_TEST_SUITE_P(
    Pages, TiffPlacementTest,
    ::testing::Values(
        // A short last page is a quarter of a sheet, as it was sent.
        PlacementCase{.label = "short_page_on_letter",
                      .page = pageOf(1728, 400, 204, 98),
                      .sheet = kLetter,
                      .expected = {0, 0, kFaxLine, 400 * 72.0 / 98}},
        PlacementCase{.label = "short_page_on_a4",
                      .page = pageOf(1728, 400, 204, 98),
                      .sheet = kA4,
                      .expected = {0, 0, kA4.width, 400 * 72.0 / 98 * kA4.width / kFaxLine},
                      .note = "page 1 is larger than the paper: printed at 97 %"},
        PlacementCase{.label = "fine_page_taller_than_letter",
                      .page = pageOf(1728, 2200, 204, 196),
                      .sheet = kLetter,
                      .expected = {0, 0, kFaxLine * 792 / (2200 * 72.0 / 196), 792},
                      .note = "page 1 is larger than the paper: printed at 98 %"},
        PlacementCase{.label = "small_72_dpi_image_is_not_enlarged",
                      .page = pageOf(300, 200, 72, 72),
                      .sheet = kA4,
                      .expected = {0, 0, 300, 200}},
        PlacementCase{.label = "square_pixels_at_200_dpi",
                      .page = pageOf(1000, 1400, 200, 200),
                      .sheet = kLetter,
                      .expected = {0, 0, 360, 504}},
        PlacementCase{
            .label = "margins_of_the_printer",
            .page = pageOf(1728, 400, 204, 98),
            .sheet =
                {.width = 612, .height = 792, .left = 18, .bottom = 36, .right = 18, .top = 24},
            .expected = {18, 24, 576, 400 * 72.0 / 98 * 576 / kFaxLine},
            .note = "page 1 is larger than the paper: printed at 94 %"}),
    [](const ::testing::TestParamInfo<PlacementCase>& param) {
      return std::string(param.param.label);
    });

struct RenderCase {
  const char* label{};
  TiffPage page{};
  const char* filter{};  // how the PDF must carry the page
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.label; }

TiffPage bilevel(std::uint16_t photometric, std::uint16_t compression) {
  TiffPage page;
  page.width = 301;  // not a whole number of bytes
  page.height = 120;
  page.photometric = photometric;
  page.compression = compression;
  return page;
}

TiffPage withStrips(TiffPage page, std::uint32_t rows) {
  page.rowsPerStrip = rows;
  return page;
}

TiffPage withFillOrder(TiffPage page, std::uint16_t order) {
  page.fillOrder = order;
  return page;
}

TiffPage eightBit(std::uint16_t photometric, std::uint16_t samples, std::uint16_t compression) {
  TiffPage page;
  page.width = 150;
  page.height = 90;
  page.xResolution = 150;
  page.yResolution = 75;
  page.bitsPerSample = 8;
  page.samplesPerPixel = samples;
  page.photometric = photometric;
  page.compression = compression;
  return page;
}

TiffPage palette(std::uint16_t bits = 8) {
  TiffPage page = eightBit(PHOTOMETRIC_PALETTE, 1, COMPRESSION_PACKBITS);
  page.bitsPerSample = bits;
  const int entries = 1 << bits;
  for (int channel = 0; channel < 3; ++channel) {
    for (int i = 0; i < entries; ++i)
      page.colourMap.push_back(
          static_cast<std::uint16_t>(((i * (channel + 3) * 256 / entries) % 256) * 257));
  }
  return page;
}

TiffPage sixteenBit() {
  TiffPage page = eightBit(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE);
  page.bitsPerSample = 16;
  return page;
}

TiffPage fourBit() {
  TiffPage page = eightBit(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_LZW);
  page.bitsPerSample = 4;
  return page;
}

TiffPage cmyk() { return eightBit(PHOTOMETRIC_SEPARATED, 4, COMPRESSION_NONE); }

// Where a picture differs from the expected one; empty when it does not.
std::string difference(const std::string& picture, const std::string& expected,
                       std::size_t rowBytes) {
  if (picture.size() != expected.size()) {
    return std::to_string(picture.size()) + " bytes instead of " + std::to_string(expected.size());
  }
  std::size_t differing = 0;
  std::size_t first = picture.size();
  for (std::size_t i = 0; i < picture.size(); ++i) {
    if (picture[i] != expected[i]) {
      ++differing;
      first = std::min(first, i);
    }
  }
  if (differing == 0) return {};
  std::ostringstream text;
  text << differing << " of " << expected.size() << " bytes differ";
  {
    text << ", the first at row " << first / rowBytes << " byte " << first % rowBytes << " (got "
         << static_cast<int>(static_cast<unsigned char>(picture[first])) << ", expected "
         << static_cast<int>(static_cast<unsigned char>(expected[first])) << ")";
  }
  return text.str();
}

// Sample `s` of the pixel at `x`, `y` as the TIFF stores it.
unsigned sampleAt(const TiffPage& page, std::uint32_t x, std::uint32_t y, unsigned s) {
  const std::uint8_t* row = page.pixels.data() + y * page.rowBytes();
  const std::size_t bit = (std::size_t{x} * page.samplesPerPixel + s) * page.bitsPerSample;
  if (page.bitsPerSample == 16) {
    return row[bit / 8] | (unsigned{row[bit / 8 + 1]} << 8);  // written in this machine's order
  }
  const unsigned mask = (1U << page.bitsPerSample) - 1;
  return (row[bit / 8] >> (8 - page.bitsPerSample - bit % 8)) & mask;
}

// A sample of any depth as an 8-bit level, as libtiff's RGBA reader gives it.
unsigned eightBits(const TiffPage& page, unsigned sample) {
  if (page.bitsPerSample == 16) return sample >> 8;
  return sample * 255 / ((1U << page.bitsPerSample) - 1);
}

class TiffRenderTest : public TiffToPdfTest, public ::testing::WithParamInterface<RenderCase> {};

// Whatever way a page goes into the PDF, it prints as the TIFF's pixels:
// white stays white, black stays black, colours keep their channels.
TEST_P(TiffRenderTest, PagePrintsAsItsPixels) {
  const RenderCase& c = GetParam();
  const TiffConversion result = convert({c.page}, sheetOf(c.page));
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.reason();
  EXPECT_NE(testing::readFile(pdf()).find(c.filter), std::string::npos) << c.label;

  TiffPage source = c.page;
  source.pixels = testing::patternPixels(source, 1);
  std::string expected;
  if (source.bitsPerSample == 1) {
    // PBM has 1 for black, as a white-is-zero TIFF has.
    expected.assign(source.pixels.begin(), source.pixels.end());
    if (source.photometric == PHOTOMETRIC_MINISBLACK) {
      for (char& byte : expected) byte = static_cast<char>(~byte);
    }
    // The padding bits at each row's end are no pixels.
    const unsigned spare = source.width % 8 == 0 ? 0 : 8 - source.width % 8;
    const auto mask = static_cast<unsigned char>(0xFFU << spare);
    const std::size_t row = source.rowBytes();
    std::string picture = render(1, source, "-mono");
    ASSERT_EQ(picture.size(), expected.size());
    for (std::size_t y = 0; y < source.height; ++y) {
      picture[y * row + row - 1] = static_cast<char>(picture[y * row + row - 1] & mask);
      expected[y * row + row - 1] = static_cast<char>(expected[y * row + row - 1] & mask);
    }
    EXPECT_EQ(difference(picture, expected, row), "") << c.label;
    return;
  }

  const std::size_t entries = std::size_t{1} << source.bitsPerSample;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      const auto at = [&](unsigned s) { return sampleAt(source, x, y, s); };
      if (source.photometric == PHOTOMETRIC_MINISBLACK) {
        expected.append(3, static_cast<char>(eightBits(source, at(0))));
      } else if (source.photometric == PHOTOMETRIC_MINISWHITE) {
        expected.append(3, static_cast<char>(255 - eightBits(source, at(0))));
      } else if (source.photometric == PHOTOMETRIC_PALETTE) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
          expected += static_cast<char>(source.colourMap[channel * entries + at(0)] >> 8);
        }
      } else if (source.photometric == PHOTOMETRIC_SEPARATED) {
        // Ink taken away from white paper, as libtiff reads CMYK.
        const unsigned paper = 255 - at(3);
        for (unsigned channel = 0; channel < 3; ++channel) {
          expected += static_cast<char>(paper * (255 - at(channel)) / 255);
        }
      } else {
        for (unsigned channel = 0; channel < 3; ++channel) {
          expected += static_cast<char>(eightBits(source, at(channel)));
        }
      }
    }
  }
  // A renderer smooths the sharp edges of the pattern, so the colours are
  // read as the PDF defines them instead.
  const std::string picture = imageColours(1, source);
  EXPECT_EQ(difference(picture, expected, std::size_t{source.width} * 3), "") << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TiffRenderTest,
    ::testing::Values(
        RenderCase{.label = "g4_white_is_zero",
                   .page = bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                   .filter = "/CCITTFaxDecode"},
        RenderCase{.label = "g4_black_is_zero",
                   .page = bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4),
                   .filter = "/BlackIs1 true"},
        RenderCase{.label = "g4_lsb_first",
                   .page = withFillOrder(bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4),
                                         FILLORDER_LSB2MSB),
                   .filter = "/CCITTFaxDecode"},
        RenderCase{.label = "g4_in_strips",
                   .page = withStrips(bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4), 16),
                   .filter = "/FlateDecode"},
        RenderCase{.label = "g3",
                   .page = bilevel(PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3),
                   .filter = "/FlateDecode"},
        RenderCase{.label = "bilevel_black_is_zero",
                   .page = bilevel(PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE),
                   .filter = "/FlateDecode"},
        RenderCase{.label = "grey_lzw",
                   .page = eightBit(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_LZW),
                   .filter = "/DeviceGray"},
        RenderCase{.label = "grey_white_is_zero",
                   .page = eightBit(PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_NONE),
                   .filter = "/Decode [1 0]"},
        RenderCase{.label = "rgb",
                   .page = eightBit(PHOTOMETRIC_RGB, 3, COMPRESSION_ADOBE_DEFLATE),
                   .filter = "/DeviceRGB"},
        RenderCase{.label = "rgb_with_alpha",
                   .page = eightBit(PHOTOMETRIC_RGB, 4, COMPRESSION_NONE),
                   .filter = "/DeviceRGB"},
        RenderCase{.label = "palette", .page = palette(), .filter = "/Indexed"},
        // Pages that only libtiff's RGBA reader decodes.
        RenderCase{.label = "four_bit_grey", .page = fourBit(), .filter = "/DeviceGray"},
        RenderCase{.label = "four_bit_palette", .page = palette(4), .filter = "/DeviceRGB"},
        RenderCase{.label = "sixteen_bit_grey", .page = sixteenBit(), .filter = "/DeviceGray"},
        RenderCase{.label = "cmyk", .page = cmyk(), .filter = "/DeviceRGB"}),
    [](const ::testing::TestParamInfo<RenderCase>& param) {
      return std::string(param.param.label);
    });

TEST_F(TiffToPdfTest, ResolutionUnitsAndMissingResolutionsGiveTheRightPageSize) {
  TiffPage centimetres = black({});  // 80 dots per cm is 203.2 dpi
  centimetres.xResolution = 80;
  centimetres.yResolution = 38.5F;
  centimetres.resolutionUnit = RESUNIT_CENTIMETER;
  TiffPage unitless = black({});  // taken as dots per inch
  unitless.resolutionUnit = RESUNIT_NONE;
  TiffPage none = black({});  // no usable resolution on a fax line: a fine fax page
  none.xResolution = 0;
  none.yResolution = 0;
  TiffPage narrow = none;  // no usable resolution, another width: 200 dpi
  narrow.width = 1000;
  narrow = black(narrow);
  const Sheet large{.width = 1000, .height = 1000};
  const TiffConversion conversion = convert({centimetres, unitless, none, narrow}, large);
  ASSERT_TRUE(conversion.outcome.ok());
  EXPECT_EQ(conversion.notes,
            (std::vector<std::string>{
                "page 3 gives no resolution: taken as a fax page at 204 x 196 dpi",
                "page 4 gives no resolution: taken as a fax page at 200 x 200 dpi"}));

  const Box expected[] = {{1728 * 72.0 / 203.2, 1100 * 72.0 / (38.5 * 2.54)},
                          {1728 * 72.0 / 204, 1100 * 72.0 / 98},
                          {1728 * 72.0 / 204, 1100 * 72.0 / 196},
                          {1000 * 72.0 / 200, 1100 * 72.0 / 200}};
  for (int page = 1; page <= 4; ++page) {
    const Area ink = inkOn(page);
    EXPECT_NEAR(ink.width, expected[page - 1].width, 1.5) << "page " << page;
    EXPECT_NEAR(ink.height, expected[page - 1].height, 1.5) << "page " << page;
  }
}

TiffPage huge() {
  TiffPage page;  // blank paper codes to almost nothing
  page.width = 20000;
  page.height = 20000;
  page.pixels.assign(page.rowBytes() * page.height, 0);
  return page;
}

// A page that cannot be read is replaced by a sheet that says so, and every
// other page is printed; a damaged Group 4 page is caught whether the PDF
// would have carried its data as it is (one strip) or decoded (strips).
TEST_F(TiffToPdfTest, UnreadablePagesAreReplacedAndTheOthersPrinted) {
  for (const std::uint32_t rowsPerStrip : {0U, 64U}) {
    SCOPED_TRACE(rowsPerStrip == 0 ? "one strip" : "strips");
    TiffPage damaged;
    damaged.rowsPerStrip = rowsPerStrip;
    testing::writeTiff(tiff(), {TiffPage{}, damaged, sixteenBit(), huge()});
    testing::damageStrip(tiff(), 1, 200, 40, '\0');
    const TiffConversion result = convertFile(tiff(), kLegal);
    ASSERT_TRUE(result.outcome.ok()) << result.outcome.reason();
    EXPECT_EQ(result.pages, 4U);
    ASSERT_EQ(result.notes.size(), 2U) << ::testing::PrintToString(result.notes);
    EXPECT_EQ(result.notes[0].rfind("page 2 of 4 could not be read: it is damaged (", 0), 0U)
        << result.notes[0];
    EXPECT_EQ(result.notes[1],
              "page 4 of 4 could not be read: it is too large (20000 by 20000 pixels)");

    EXPECT_EQ(mediaBoxes().size(), 4U);
    EXPECT_NE(textOn(2).find("page 2 of 4 could not be read"), std::string::npos) << textOn(2);
    EXPECT_NE(textOn(4).find("page 4 of 4 could not be read"), std::string::npos) << textOn(4);
    // The pages that could be read carry their pictures, and only they.
    const auto [status, images] = testing::runProgram({"pdfimages", "-list", pdf().string()});
    EXPECT_EQ(status, 0);
    const std::regex image(R"(^ +(\d+) +\d+ +image )");
    std::vector<std::string> pagesWithImages;
    std::istringstream lines(images);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, image)) pagesWithImages.push_back(match[1]);
    }
    EXPECT_EQ(pagesWithImages, (std::vector<std::string>{"1", "3"})) << images;
  }
}

struct RefusalCase {
  const char* label{};
  std::function<void(const std::filesystem::path&)> make{};  // writes the TIFF
  const char* reason{};
  TiffLimits limits{};
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class TiffRefusalTest : public TiffToPdfTest, public ::testing::WithParamInterface<RefusalCase> {};

// A TIFF of which no page can be read, or that would cost more than one fax
// may, is refused whole, with the reason.
TEST_P(TiffRefusalTest, FileIsRefusedWithTheReason) {
  const RefusalCase& c = GetParam();
  c.make(tiff());
  const TiffConversion result = convertFile(tiff(), {}, c.limits);
  EXPECT_TRUE(result.outcome.permanent());
  EXPECT_NE(result.outcome.reason().find(c.reason), std::string::npos) << result.outcome.reason();
}

TiffPage blankPage(std::uint32_t width, std::uint32_t height) {
  TiffPage page;
  page.width = width;
  page.height = height;
  page.pixels.assign(page.rowBytes() * page.height, 0);
  return page;
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffRefusalTest,
    ::testing::Values(
        RefusalCase{
            .label = "huge",
            .make = [](const auto& path) { testing::writeTiff(path, {huge()}); },
            .reason = "page 1 of 1 could not be read: it is too large (20000 by 20000 pixels)"},
        RefusalCase{.label = "damaged_single_strip_g4",
                    .make =
                        [](const auto& path) {
                          testing::writeTiff(path, {TiffPage{}});
                          testing::damageStrip(path, 0, 200, 40, '\0');
                        },
                    .reason = "page 1 of 1 could not be read: it is damaged ("},
        // The decoder only warns of the missing rows, and would give white
        // ones in their place.
        RefusalCase{.label = "g4_strip_cut_short",
                    .make =
                        [](const auto& path) {
                          TiffPage page;
                          page.rowsPerStrip = 0;
                          testing::writeSharedStripTiff(path, page, 1, 88885);
                        },
                    .reason = "page 1 of 1 could not be read: it is damaged (Premature EOF"},
        RefusalCase{.label = "no_page_readable",
                    .make =
                        [](const auto& path) {
                          testing::writeTiff(path, {huge(), huge()});
                        },
                    .reason = "none of the TIFF's 2 pages could be read; page 1 of 2 could not "
                              "be read: it is too large"},
        // A thousand white pages as large as a page may be, all pointing at
        // the same two kilobytes of Group 4 code.
        RefusalCase{.label = "pages_sharing_one_strip",
                    .make =
                        [](const auto& path) {
                          testing::writeSharedStripTiff(path, blankPage(16384, 16384), 1000);
                        },
                    .reason = "the TIFF's 1000 pages have 268,435,456,000 pixels together, "
                              "more than the 1,073,741,824 one fax may have"},
        RefusalCase{.label = "pdf_too_large",
                    .make =
                        [](const auto& path) {
                          testing::writeTiff(path, {TiffPage{}, TiffPage{}, TiffPage{}});
                        },
                    .reason = "the PDF made of the TIFF would be larger than the 100,000 bytes "
                              "one fax may take",
                    .limits = {.pdfBytes = 100000}}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
      return std::string(param.param.label);
    });

// The pixel budget leaves room for a long fax: a hundred fine pages, even
// when they share their data.
TEST_F(TiffToPdfTest, AHundredFinePagesAreWithinTheBudget) {
  TiffPage fine = blankPage(1728, 2200);
  fine.yResolution = 196;
  testing::writeSharedStripTiff(tiff(), fine, 100);
  const TiffConversion result = convertFile(tiff());
  ASSERT_TRUE(result.outcome.ok()) << result.outcome.reason();
  EXPECT_EQ(result.pages, 100U);
}

// A page small in pixels, so that its tags make up most of the file.
TiffPage smallPage(std::uint32_t privateTags = 0) {
  TiffPage page;
  page.width = 64;
  page.height = 64;
  page.privateTags = privateTags;
  return page;
}

class TiffTagTest : public TiffToPdfTest, public ::testing::WithParamInterface<const char*> {};

// libtiff sorts a page's tags every time it reads the page, at a cost that
// grows with the square of their number. A page crowded with tags of no
// meaning is refused from the file's own bytes, in each byte order and as
// BigTIFF, before libtiff reads it; a page with a few hundred tags, more
// than any real file carries, is printed.
TEST_P(TiffTagTest, APageCrowdedWithTagsIsRefusedBeforeItIsRead) {
  testing::writeTiff(tiff(), {smallPage(), smallPage(4000), smallPage()}, GetParam());
  const TiffConversion refused = convertFile(tiff());
  EXPECT_TRUE(refused.outcome.permanent());
  EXPECT_TRUE(std::regex_match(
      refused.outcome.reason(),
      std::regex(R"(page 2 of the TIFF has 4,0\d\d tags, more than the 512 one page may have)")))
      << refused.outcome.reason();

  testing::writeTiff(tiff(), {smallPage(), smallPage(400), smallPage()}, GetParam());
  const TiffConversion printed = convertFile(tiff());
  ASSERT_TRUE(printed.outcome.ok()) << printed.outcome.reason();
  EXPECT_EQ(printed.pages, 3U);
  EXPECT_EQ(mediaBoxes().size(), 3U);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffTagTest, ::testing::Values("wl", "wb", "wl8", "wb8"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           const std::string mode = param.param;
                           return std::string(mode[1] == 'l' ? "little_endian" : "big_endian") +
                                  (mode.size() > 2 ? "_bigtiff" : "_classic");
                         });

// A chain of pages whose last names the first as the next ends the walk
// over their tags where libtiff ends its count of pages: each page prints
// once, and a crowded page in such a chain is refused all the same.
TEST_F(TiffToPdfTest, AChainOfPagesThatLoopsEndsTheWalk) {
  TiffPage page = blankPage(1728, 1100);
  testing::writeSharedStripTiff(tiff(), page, 3, std::string::npos, true);
  const TiffConversion printed = convertFile(tiff(), kLegal);
  ASSERT_TRUE(printed.outcome.ok()) << printed.outcome.reason();
  EXPECT_EQ(printed.pages, 3U) << ::testing::PrintToString(printed.notes);

  page.privateTags = 4000;
  testing::writeSharedStripTiff(tiff(), page, 3, std::string::npos, true);
  const TiffConversion refused = convertFile(tiff(), kLegal);
  EXPECT_TRUE(refused.outcome.permanent());
  EXPECT_EQ(refused.outcome.reason(),
            "page 1 of the TIFF has 4,012 tags, more than the 512 one page may have");
}

// Before any page is converted, every page's description is read to count
// the pixels of the whole file, which takes seconds for a long one. A
// shut-down asked for meanwhile ends that count, with the conversion's own
// refusal for now, even where the count would have refused the file for
// good; nothing is asked after it, and no page begins.
TEST_F(TiffToPdfTest, AShutDownEndsTheCountOfPixelsBeforeTheConversion) {
  testing::writeSharedStripTiff(tiff(), blankPage(16384, 16384), 1000);
  std::size_t asked = 0;
  std::size_t begun = 0;
  const ConversionControl control{.stopped = [&asked] { return ++asked > 10; },
                                  .pageBegins = [&begun](std::size_t, std::size_t) { ++begun; }};
  const TiffConversion stopped = convertFile(tiff(), {}, {}, control);
  EXPECT_EQ(stopped.outcome.kind(), base::Outcome::Kind::Transient);
  EXPECT_EQ(stopped.outcome.reason(), "the conversion of the TIFF was stopped");
  EXPECT_EQ(asked, 11U);
  EXPECT_EQ(begun, 0U);
}

TEST_F(TiffToPdfTest, PageCountIsCapped) {
  TiffPage tiny;
  tiny.width = 8;
  tiny.height = 8;
  ASSERT_TRUE(convert(std::vector<TiffPage>(kMaxTiffPages, tiny)).outcome.ok());
  EXPECT_EQ(mediaBoxes().size(), kMaxTiffPages);

  const TiffConversion tooMany = convert(std::vector<TiffPage>(kMaxTiffPages + 1, tiny));
  EXPECT_TRUE(tooMany.outcome.permanent());
  EXPECT_NE(tooMany.outcome.reason().find("1001 pages"), std::string::npos)
      << tooMany.outcome.reason();
}

// A file cut short on the way prints what it still holds and says what was
// lost; one that holds no page any more is refused. It is never printed as if
// it were whole, and never crashed on.
TEST_F(TiffToPdfTest, CutFilesNeverPrintAsIfWhole) {
  testing::writeTiff(tiff(), {TiffPage{}, TiffPage{}});
  const std::string whole = testing::readFile(tiff());
  for (const std::size_t keep :
       {std::size_t{8}, std::size_t{200}, whole.size() / 4, whole.size() / 2, whole.size() - 40}) {
    SCOPED_TRACE("cut at " + std::to_string(keep) + " of " + std::to_string(whole.size()));
    const std::filesystem::path cut = tmp_ / "cut.tif";
    testing::writeFile(cut, whole.substr(0, keep));
    const TiffConversion result = convertFile(cut, kLegal);
    if (result.outcome.failed()) {
      EXPECT_TRUE(result.outcome.permanent());
      EXPECT_FALSE(result.outcome.reason().empty());
      continue;
    }
    ASSERT_EQ(result.notes.size(), 1U) << ::testing::PrintToString(result.notes);
    EXPECT_TRUE(result.notes[0].find("could not be read") != std::string::npos) << result.notes[0];
    EXPECT_EQ(result.pages, 2U);
    EXPECT_NE(textOn(2).find("could not be read"), std::string::npos);
  }
  // The cut in the second page's description keeps the first page.
  testing::writeFile(tmp_ / "cut.tif", whole.substr(0, whole.size() - 40));
  const TiffConversion lastCut = convertFile(tmp_ / "cut.tif", kLegal);
  ASSERT_TRUE(lastCut.outcome.ok()) << lastCut.outcome.reason();
  EXPECT_EQ(lastCut.notes.at(0).rfind("the TIFF is damaged after page 1: any further pages could "
                                      "not be read (",
                                      0),
            0U)
      << lastCut.notes[0];
}

TEST_F(TiffToPdfTest, FullDiskIsAFailureToWriteNotARefusal) {
  testing::writeTiff(tiff(), {TiffPage{}});
  const int in = ::open(tiff().c_str(), O_RDONLY | O_CLOEXEC);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const TiffConversion result = TiffToPdf::convert(in, full);
  ::close(in);
  ::close(full);
  EXPECT_EQ(result.outcome.kind(), base::Outcome::Kind::Transient) << result.outcome.reason();
}

}  // namespace
}  // namespace trevasse::platform
