#pragma once

// Where the ink is on a printed page: a page rendered at 72 dpi (pdftoppm
// -r 72 -gray), so that a pixel is a point, and the box around its dark
// pixels measured.

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace trevasse::testing {

// A box on a sheet, in points from its top left corner.
struct Area {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// The box around the pixels darker than mid-grey in a binary PGM; an empty
// box at 0, 0 when there are none.
inline Area inkArea(const std::string& pgm) {
  std::istringstream header(pgm);
  std::string magic;
  std::size_t width = 0;
  std::size_t height = 0;
  unsigned maximum = 0;
  header >> magic >> width >> height >> maximum;
  if (magic != "P5" || !header) return {};
  const std::string_view grey =
      std::string_view(pgm).substr(static_cast<std::size_t>(header.tellg()) + 1);
  if (grey.size() < width * height) return {};
  std::size_t left = width;
  std::size_t right = 0;
  std::size_t top = height;
  std::size_t bottom = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (static_cast<unsigned char>(grey[y * width + x]) >= 128) continue;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  }
  if (right == 0) return {};
  return {static_cast<double>(left), static_cast<double>(top), static_cast<double>(right - left),
          static_cast<double>(bottom - top)};
}

}  // namespace trevasse::testing
