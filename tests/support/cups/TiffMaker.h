#pragma once

// Writes TIFF files for tests with libtiff: fax-like bilevel pages coded as
// CCITT Group 4, and grey, colour, palette and 16-bit pages, each with its
// own resolution, in either byte order or as BigTIFF, and pages crowded
// with tags of no meaning. Test files are made here, never downloaded.

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace trevasse::testing {

struct TiffPage {
  std::uint32_t width = 1728;  // a fax line at 204 dpi
  std::uint32_t height = 1100;
  float xResolution = 204;
  float yResolution = 98;
  std::uint16_t resolutionUnit = RESUNIT_INCH;
  std::uint16_t bitsPerSample = 1;
  std::uint16_t samplesPerPixel = 1;
  std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  std::uint16_t compression = COMPRESSION_CCITTFAX4;
  std::uint32_t rowsPerStrip = 0;  // 0: the whole page in one strip
  std::uint16_t fillOrder = FILLORDER_MSB2LSB;
  // Packed rows as the TIFF stores them (rowBytes() each); empty: a pattern.
  std::vector<std::uint8_t> pixels{};
  std::vector<std::uint16_t>
      colourMap{};  // palette pages: red, green, blue, 1 << bits entries each
  // Tags of no meaning to add to the page's description, from the private
  // range, as a file made to slow its reader down carries them.
  std::uint32_t privateTags = 0;

  [[nodiscard]] std::size_t rowBytes() const {
    return (std::size_t{width} * samplesPerPixel * bitsPerSample + 7) / 8;
  }
};

// A page's pixels with something on them: blocks and stripes that differ
// from page to page (`seed`), so that every page codes to different bytes
// and a mix-up of pages or a wrong colour shows.
inline std::vector<std::uint8_t> patternPixels(const TiffPage& page, unsigned seed) {
  std::vector<std::uint8_t> pixels(page.rowBytes() * page.height);
  std::uint32_t state = 2463534242U + seed * 7919U;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const std::size_t row = page.rowBytes();
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::size_t x = 0; x < row; ++x) {
      const bool block = ((y / (16 + seed)) + (x / (4 + seed % 3))) % 3 == 0;
      std::uint8_t value = 0;
      if (page.bitsPerSample == 1) {
        value = block ? static_cast<std::uint8_t>(next() & 0xFFU) : 0;
      } else {
        value = static_cast<std::uint8_t>((x * 7 + y * 3 + seed * 40 + (block ? next() % 64 : 0)) &
                                          0xFFU);
      }
      pixels[y * row + x] = value;
    }
  }
  // 16-bit samples: keep the bytes, only the meaning differs.
  return pixels;
}

// A real-sized fine fax page (1728 x 2200 at 204 x 196 dpi) that looks like
// text: a few black runs in most rows, the rest white, so it codes to the few
// kilobytes a real page takes.
inline TiffPage finePage(std::uint16_t compression = COMPRESSION_CCITTFAX4,
                         std::uint32_t rowsPerStrip = 0) {
  TiffPage page;
  page.height = 2200;
  page.yResolution = 196;
  page.compression = compression;
  page.rowsPerStrip = rowsPerStrip;
  // Text-like: a few black runs in most rows, the rest white.
  page.pixels.assign(page.rowBytes() * page.height, 0);
  for (std::uint32_t y = 200; y < page.height - 200; ++y) {
    if (y % 40 > 24) continue;
    for (std::size_t x = 20; x + 20 < page.rowBytes(); x += 3 + (y * 7 + x) % 5) {
      page.pixels[y * page.rowBytes() + x] = static_cast<std::uint8_t>(0xF0U >> ((x + y) % 4));
    }
  }
  return page;
}

// The first of the private tags a page may be given.
constexpr ttag_t kFirstPrivateTag = 40000;

// Writes `pages` as a TIFF. `mode` is libtiff's: "w" for the machine's byte
// order, "wb" for big-endian, "wl" for little-endian, with an 8 for BigTIFF.
inline void writeTiff(const std::filesystem::path& path, std::vector<TiffPage> pages,
                      const char* mode = "w") {
  TIFF* tif = TIFFOpen(path.c_str(), mode);
  if (tif == nullptr) throw std::runtime_error("cannot create " + path.string());
  // The private tags, as libtiff is told of them.
  std::uint32_t privateTags = 0;
  for (const TiffPage& page : pages) privateTags = std::max(privateTags, page.privateTags);
  std::vector<std::string> names(privateTags);
  std::vector<TIFFFieldInfo> fields(privateTags);
  for (std::uint32_t i = 0; i < privateTags; ++i) {
    names[i] = "Private" + std::to_string(i);
    fields[i] = {kFirstPrivateTag + i, 1, 1, TIFF_SHORT, FIELD_CUSTOM, 1, 0, names[i].data()};
  }
  unsigned seed = 1;
  for (TiffPage& page : pages) {
    if (page.pixels.empty()) page.pixels = patternPixels(page, seed);
    ++seed;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_FILLORDER, page.fillOrder);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.xResolution);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.yResolution);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, page.resolutionUnit);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 page.rowsPerStrip == 0 ? page.height : page.rowsPerStrip);
    if (page.samplesPerPixel == 4 && page.photometric == PHOTOMETRIC_RGB) {
      const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (page.photometric == PHOTOMETRIC_PALETTE) {
      const std::size_t entries = std::size_t{1} << page.bitsPerSample;
      if (page.colourMap.size() != entries * 3)
        throw std::runtime_error("palette page without a full colour map");
      TIFFSetField(tif, TIFFTAG_COLORMAP, page.colourMap.data(), page.colourMap.data() + entries,
                   page.colourMap.data() + 2 * entries);
    }
    if (pages.size() > 1) {
      TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(seed - 2),
                   static_cast<std::uint16_t>(pages.size()));
    }
    // libtiff forgets the tags it was told of with each page it writes.
    if (page.privateTags > 0 && TIFFMergeFieldInfo(tif, fields.data(), page.privateTags) != 0) {
      TIFFClose(tif);
      throw std::runtime_error("cannot add private tags to " + path.string());
    }
    for (std::uint32_t i = 0; i < page.privateTags; ++i) {
      TIFFSetField(tif, kFirstPrivateTag + i, static_cast<std::uint16_t>(i));
    }
    const std::size_t row = page.rowBytes();
    for (std::uint32_t y = 0; y < page.height; ++y) {
      if (TIFFWriteScanline(tif, page.pixels.data() + y * row, y, 0) < 0) {
        TIFFClose(tif);
        throw std::runtime_error("cannot write " + path.string());
      }
    }
    if (TIFFWriteDirectory(tif) != 1) {
      TIFFClose(tif);
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  TIFFClose(tif);
}

// The stored (still coded) bytes of each page's first strip, to compare with
// what a PDF carries.
inline std::vector<std::string> rawFirstStrips(const std::filesystem::path& path) {
  std::vector<std::string> strips;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) throw std::runtime_error("cannot read " + path.string());
  do {
    const tmsize_t size = TIFFRawStripSize(tif, 0);
    std::string strip(static_cast<std::size_t>(size), '\0');
    TIFFReadRawStrip(tif, 0, strip.data(), size);
    strips.push_back(std::move(strip));
  } while (TIFFReadDirectory(tif) == 1);
  TIFFClose(tif);
  return strips;
}

// A TIFF of `count` pages that all point at the one compressed strip of
// `page` (a bilevel Group 4 page in one strip), as a hostile file can: the
// file stays small however many pixels its pages ask to have decoded. With
// `stripBytes`, the strip is cut to that many bytes, as a fax whose line
// dropped mid-page arrives: whole as a file, with half a page of code. With
// `loopsBack`, the last page's description names the first as the next
// page, so that the chain of pages never ends.
inline void writeSharedStripTiff(const std::filesystem::path& path, const TiffPage& page,
                                 std::size_t count, std::size_t stripBytes = std::string::npos,
                                 bool loopsBack = false) {
  const std::filesystem::path single = path.string() + ".single";
  TiffPage plain = page;
  plain.privateTags = 0;
  writeTiff(single, {plain});
  const std::string strip = rawFirstStrips(single).front().substr(0, stripBytes);
  std::filesystem::remove(single);

  std::string file;
  const auto put16 = [&file](std::uint32_t value) {
    file += static_cast<char>(value & 0xFFU);
    file += static_cast<char>((value >> 8) & 0xFFU);
  };
  const auto put32 = [&put16](std::uint32_t value) {
    put16(value & 0xFFFFU);
    put16(value >> 16);
  };
  constexpr std::uint32_t kStripAt = 8;
  const auto resolutionAt = static_cast<std::uint32_t>(kStripAt + strip.size());
  const std::uint32_t firstDirectoryAt = resolutionAt + 16;
  file += "II";
  put16(42);
  put32(firstDirectoryAt);
  file += strip;
  for (const float resolution : {page.xResolution, page.yResolution}) {
    put32(static_cast<std::uint32_t>(resolution * 100));
    put32(100);
  }
  enum Type : std::uint16_t { kShort = 3, kLong = 4, kRational = 5 };
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t value;
  };
  const Entry entries[] = {
      {TIFFTAG_IMAGEWIDTH, kLong, page.width},
      {TIFFTAG_IMAGELENGTH, kLong, page.height},
      {TIFFTAG_BITSPERSAMPLE, kShort, 1},
      {TIFFTAG_COMPRESSION, kShort, COMPRESSION_CCITTFAX4},
      {TIFFTAG_PHOTOMETRIC, kShort, page.photometric},
      {TIFFTAG_STRIPOFFSETS, kLong, kStripAt},
      {TIFFTAG_SAMPLESPERPIXEL, kShort, 1},
      {TIFFTAG_ROWSPERSTRIP, kLong, page.height},
      {TIFFTAG_STRIPBYTECOUNTS, kLong, static_cast<std::uint32_t>(strip.size())},
      {TIFFTAG_XRESOLUTION, kRational, resolutionAt},
      {TIFFTAG_YRESOLUTION, kRational, resolutionAt + 8},
      {TIFFTAG_RESOLUTIONUNIT, kShort, page.resolutionUnit},
  };
  for (std::size_t at = 0; at < count; ++at) {
    put16(static_cast<std::uint32_t>(std::size(entries) + page.privateTags));
    for (const Entry& entry : entries) {
      put16(entry.tag);
      put16(entry.type);
      put32(1);
      // A short sits in the first two bytes of the value field.
      entry.type == kShort ? (put16(entry.value), put16(0)) : put32(entry.value);
    }
    // After the others: a page's tags go in ascending order.
    for (std::uint32_t i = 0; i < page.privateTags; ++i) {
      put16(kFirstPrivateTag + i);
      put16(kShort);
      put32(1);
      put16(i & 0xFFFFU);
      put16(0);
    }
    const bool last = at + 1 == count;
    if (last) {
      put32(loopsBack ? firstDirectoryAt : 0);
    } else {
      put32(static_cast<std::uint32_t>(file.size() + 4));
    }
  }
  writeFile(path, file);
}

// Overwrites `length` bytes of page `page`'s first strip, from `at` on, with
// `byte`: the damage a fax picks up on a bad line.
inline void damageStrip(const std::filesystem::path& path, std::size_t page, std::size_t at,
                        std::size_t length, char byte) {
  const std::string strip = rawFirstStrips(path).at(page);
  std::string file = readFile(path);
  const std::size_t start = file.find(strip);
  if (start == std::string::npos || at + length > strip.size())
    throw std::runtime_error("no such strip to damage in " + path.string());
  file.replace(start + at, length, length, byte);
  writeFile(path, file);
}

}  // namespace trevasse::testing
