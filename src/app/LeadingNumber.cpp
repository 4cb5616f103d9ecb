#include "app/LeadingNumber.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace trevasse::app {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double leadingNumber(std::string_view text) {
  // Gather the number's characters without the blanks, then convert them in
  // one go; from_chars never looks at the locale.
  std::string number;
  bool seenDigit = false;
  bool seenPoint = false;
  for (const char c : text) {
    if (isBlank(c)) continue;
    if ((c == '-' || c == '+') && number.empty()) {
      number += c;
    } else if (isDigit(c)) {
      number += c;
      seenDigit = true;
    } else if (c == '.' && !seenPoint) {
      number += c;
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!seenDigit) return 0;
  const bool negative = number.front() == '-';
  std::string_view digits(number);
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return negative ? -value : value;
}

std::optional<int> storedInterval(std::string_view text) {
  const double value = leadingNumber(text);
  if (!(value > 0 && value < 65536)) return std::nullopt;
  // nearbyint rounds in the default mode: to nearest, a half to even.
  const double rounded = std::nearbyint(value);
  return std::clamp(static_cast<int>(rounded), 1, 65535);
}

}  // namespace trevasse::app
