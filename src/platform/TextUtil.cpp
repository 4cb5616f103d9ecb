/*
 * Byte-level text helpers: ASCII case folding, trimming, whole numbers read and written, UTF-8
 * characters counted, controls escaped. They keep no state, and those that shorten a text return a
 * view into the caller's bytes, which must outlive it. UTF-8 is not validated here: a character
 * counts at each byte that is not a continuation byte. Both escape functions share one loop, which
 * looks for an invisible multi-byte control first and only then at the single byte.
 */
#include "platform/TextUtil.h"

#include <algorithm>
#include <cstdio>

namespace trevasse::platform {
namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

std::string upperCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), upperAscii);
  return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal gets no end for `b` and would read past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upperAscii(x) == upperAscii(y);
         });
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t most) {
  text = trimBlanks(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With `most` 100, "250" goes 2, 25, then 25 > (100 - 0) / 10 gives 100. The inner min keeps
    // the subtraction from wrapping when `most` is below the digit. The loop runs on after the
    // cap, so "250x" is still refused.
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Past `most` the number stays there, before any product could overflow.
    number =
        number > (most - std::min(digit, most)) / 10 ? most : std::min(most, number * 10 + digit);
  }
  return number;
}

std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isContinuationByte(text[i])) {
      // The cut falls only where the next character begins: two characters of "été" end at byte 3,
      // never inside an "é".
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

namespace {

// The code point of the UTF-8 sequence at `at` when it is one that changes how
// a terminal or a viewer shows the rest of the line: a C1 control, or a
// direction mark or override (U+202E turns "fax.exe.pdf" around). Zero for
// anything else.
unsigned invisibleControlAt(std::string_view text, std::size_t at, std::size_t& length) {
  // Reads zero past the end, so a sequence cut short there matches none of the patterns below.
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0U;
  };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    length = 2;
    return byte(1);
  }
  if (byte(0) == 0xD8 && byte(1) == 0x9C) {  // U+061C ARABIC LETTER MARK
    length = 2;
    return 0x061C;
  }
  if (byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
    const unsigned code = 0x2000U + ((byte(1) & 0x3FU) << 6) + (byte(2) & 0x3FU);
    const bool mark = code == 0x200E || code == 0x200F;
    const bool embedding = code >= 0x202A && code <= 0x202E;
    const bool isolate = code >= 0x2066 && code <= 0x2069;
    // The masks above drop the top bits, so E2 80 followed by a plain '.' (0x2E) would also give
    // 0x202E; this test keeps that '.' from being swallowed.
    if ((byte(2) & 0xC0U) == 0x80U && (mark || embedding || isolate)) {
      length = 3;
      return code;
    }
  }
  return 0;
}

}  // namespace

std::string countedText(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes in where a multiple of three digits is left: "3812" gets it at index 1, with
    // three to come.
    if (at > 0 && (digits.size() - at) % 3 == 0) text += ',';
    text += digits[at];
  }
  return text;
}

namespace {

std::string escapeControls(std::string_view text, bool doubleBackslash) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    std::size_t length = 0;
    if (const unsigned code = invisibleControlAt(text, at, length); code != 0) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", code);
      out += escaped;
      // The loop's own ++at steps over the last byte of the sequence.
      at += length - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += doubleBackslash ? "\\\\" : "\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // `byte` is unsigned because a plain char may be negative from 0x80 up, and UTF-8 bytes
        // would then be escaped as controls.
        if (byte < 0x20 || byte == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string escapeForLog(std::string_view text) { return escapeControls(text, true); }

std::string escapeForDisplay(std::string_view text) { return escapeControls(text, false); }

}  // namespace trevasse::platform
