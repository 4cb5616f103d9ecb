#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cups/TiffToPdf.h"
#include "support/TempDir.h"
#include "support/cups/RunProgram.h"
#include "support/cups/TiffMaker.h"

namespace trevasse::platform {
namespace {

using testing::TempDir;
using testing::TiffPage;

struct Box {
  double width = 0;
  double height = 0;
};

class TiffToPdfTest : public ::testing::Test {
 protected:
  // Converts `pages`, written as a TIFF, into tmp/out.pdf.
  TiffConversion convert(const std::vector<TiffPage>& pages) {
    testing::writeTiff(tiff(), pages);
    return convertFile(tiff());
  }

  TiffConversion convertFile(const std::filesystem::path& input) {
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(pdf().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const TiffConversion result = TiffToPdf::convert(in, out);
    ::close(in);
    ::close(out);
    return result;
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

// The PDF carries the page size of each fax page from its own resolution,
// and its Group 4 data byte for byte.
TEST_F(TiffToPdfTest, FaxPagesKeepTheirOwnSizeAndTheirGroup4DataUnchanged) {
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

  const std::vector<Box> boxes = mediaBoxes();
  ASSERT_EQ(boxes.size(), 3U);
  // 1728 x 1100 pixels at 204 x 98 dpi are 8.47 x 11.22 inches.
  EXPECT_NEAR(boxes[0].width, 1728 * 72.0 / 204, 0.01);
  EXPECT_NEAR(boxes[0].height, 1100 * 72.0 / 98, 0.01);
  EXPECT_NEAR(boxes[1].width, 1728 * 72.0 / 204, 0.01);
  EXPECT_NEAR(boxes[1].height, 2200 * 72.0 / 196, 0.01);
  EXPECT_NEAR(boxes[2].width, 1000 * 72.0 / 200, 0.01);
  EXPECT_NEAR(boxes[2].height, 1400 * 72.0 / 200, 0.01);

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

TiffPage palette() {
  TiffPage page = eightBit(PHOTOMETRIC_PALETTE, 1, COMPRESSION_PACKBITS);
  for (int channel = 0; channel < 3; ++channel) {
    for (int i = 0; i < 256; ++i)
      page.colourMap.push_back(static_cast<std::uint16_t>(((i * (channel + 3)) % 256) * 257));
  }
  return page;
}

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

class TiffRenderTest : public TiffToPdfTest, public ::testing::WithParamInterface<RenderCase> {};

// Whatever way a page goes into the PDF, it prints as the TIFF's pixels:
// white stays white, black stays black, colours keep their channels.
TEST_P(TiffRenderTest, PagePrintsAsItsPixels) {
  const RenderCase& c = GetParam();
  const TiffConversion result = convert({c.page});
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

  for (std::size_t i = 0; i < std::size_t{source.width} * source.height; ++i) {
    const std::uint8_t* pixel = source.pixels.data() + i * source.samplesPerPixel;
    if (source.photometric == PHOTOMETRIC_MINISBLACK) {
      expected.append(3, static_cast<char>(pixel[0]));
    } else if (source.photometric == PHOTOMETRIC_MINISWHITE) {
      expected.append(3, static_cast<char>(255 - pixel[0]));
    } else if (source.photometric == PHOTOMETRIC_PALETTE) {
      for (int channel = 0; channel < 3; ++channel) {
        expected += static_cast<char>(
            source.colourMap[static_cast<std::size_t>(channel) * 256 + pixel[0]] >> 8);
      }
    } else {
      expected.append(reinterpret_cast<const char*>(pixel), 3);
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
        RenderCase{.label = "palette", .page = palette(), .filter = "/Indexed"}),
    [](const ::testing::TestParamInfo<RenderCase>& param) {
      return std::string(param.param.label);
    });

TEST_F(TiffToPdfTest, ResolutionUnitsAndMissingResolutionsGiveTheRightPageSize) {
  TiffPage centimetres;  // 80 dots per cm is 203.2 dpi
  centimetres.xResolution = 80;
  centimetres.yResolution = 38.5F;
  centimetres.resolutionUnit = RESUNIT_CENTIMETER;
  TiffPage unitless;  // taken as dots per inch
  unitless.resolutionUnit = RESUNIT_NONE;
  TiffPage none;  // no usable resolution on a fax line: a fine fax page
  none.xResolution = 0;
  none.yResolution = 0;
  TiffPage narrow = none;  // no usable resolution, another width: 200 dpi
  narrow.width = 1000;
  const TiffConversion conversion = convert({centimetres, unitless, none, narrow});
  ASSERT_TRUE(conversion.outcome.ok());
  EXPECT_EQ(conversion.notes,
            (std::vector<std::string>{
                "page 3 gives no resolution: taken as a fax page at 204 x 196 dpi",
                "page 4 gives no resolution: taken as a fax page at 200 x 200 dpi"}));

  const std::vector<Box> boxes = mediaBoxes();
  ASSERT_EQ(boxes.size(), 4U);
  EXPECT_NEAR(boxes[0].width, 1728 * 72.0 / 203.2, 0.01);
  EXPECT_NEAR(boxes[0].height, 1100 * 72.0 / (38.5 * 2.54), 0.01);
  EXPECT_NEAR(boxes[1].width, 1728 * 72.0 / 204, 0.01);
  EXPECT_NEAR(boxes[1].height, 1100 * 72.0 / 98, 0.01);
  EXPECT_NEAR(boxes[2].width, 1728 * 72.0 / 204, 0.01);
  EXPECT_NEAR(boxes[2].height, 1100 * 72.0 / 196, 0.01);
  EXPECT_NEAR(boxes[3].width, 1000 * 72.0 / 200, 0.01);
  EXPECT_NEAR(boxes[3].height, 1100 * 72.0 / 200, 0.01);
}

struct RefusalCase {
  const char* label{};
  std::vector<TiffPage> pages{};
  const char* reason{};
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

TiffPage sixteenBit() {
  TiffPage page = eightBit(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE);
  page.bitsPerSample = 16;
  return page;
}

TiffPage fourBit() {
  TiffPage page = eightBit(PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE);
  page.bitsPerSample = 4;
  return page;
}

TiffPage cmyk() { return eightBit(PHOTOMETRIC_SEPARATED, 4, COMPRESSION_NONE); }

TiffPage huge() {
  TiffPage page;  // blank paper codes to almost nothing
  page.width = 20000;
  page.height = 20000;
  page.pixels.assign(page.rowBytes() * page.height, 0);
  return page;
}

class TiffRefusalTest : public TiffToPdfTest, public ::testing::WithParamInterface<RefusalCase> {};

// Pages the print filters would choke on are refused, whichever page they are.
TEST_P(TiffRefusalTest, PageIsRefusedWithTheReason) {
  const RefusalCase& c = GetParam();
  const TiffConversion result = convert(c.pages);
  EXPECT_TRUE(result.outcome.permanent());
  EXPECT_NE(result.outcome.reason().find(c.reason), std::string::npos) << result.outcome.reason();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TiffRefusalTest,
    ::testing::Values(
        RefusalCase{.label = "sixteen_bit",
                    .pages = {sixteenBit()},
                    .reason = "page 1 has 16 bits per sample"},
        RefusalCase{.label = "sixteen_bit_second_page",
                    .pages = {TiffPage{}, sixteenBit()},
                    .reason = "page 2 has 16 bits"},
        RefusalCase{.label = "four_bit", .pages = {fourBit()}, .reason = "4 bits per sample"},
        RefusalCase{.label = "cmyk", .pages = {cmyk()}, .reason = "colour model"},
        RefusalCase{
            .label = "huge", .pages = {huge()}, .reason = "too large (20000 by 20000 pixels)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
      return std::string(param.param.label);
    });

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

TEST_F(TiffToPdfTest, DamagedFilesAreRefusedNotCrashedOn) {
  testing::writeTiff(tiff(), {TiffPage{}, TiffPage{}});
  const std::string whole = testing::readFile(tiff());
  for (const std::size_t keep :
       {std::size_t{8}, std::size_t{200}, whole.size() / 2, whole.size() - 40}) {
    const std::filesystem::path cut = tmp_ / "cut.tif";
    testing::writeFile(cut, whole.substr(0, keep));
    const TiffConversion result = convertFile(cut);
    EXPECT_TRUE(result.outcome.permanent())
        << "cut at " << keep << " of " << whole.size() << ", pages " << result.pages;
    EXPECT_FALSE(result.outcome.reason().empty());
  }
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
