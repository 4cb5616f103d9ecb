/*
 * Rewrites raw header values so that a MIME decoder meets valid UTF-8 and whole encoded-words.
 * preparedHeaderValue repairs the bytes where needed and passes them to joinEncodedWords, which
 * walks the value and asks encodedWordAt for a decoded word at each "=?". Runs of one charset are
 * collected as bytes and written back as one base64 word. needsPreparation is a cheap test that
 * decodes nothing.
 */
#include "mailstore/HeaderText.h"

#include <cstdint>
#include <optional>

#include "platform/DocumentFormat.h"
#include "platform/HexEscapes.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

bool isFoldingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One word's base64 on its own: its padding ends it, characters outside the
// alphabet are skipped, and the bits of an incomplete last group that make
// whole bytes are kept.
void appendBase64Decoded(std::string_view text, std::string& out) {
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int value = base64Value(c);
    if (value < 0) continue;
    // Used bits are never cleared: they shift out at the top, and the mask below picks the current
    // byte. For "QQ" the two values 16 and 16 give 1040 with count 12; 1040 >> 4 is 65, an "A",
    // and the four bits left over are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
}

// One word's Q encoding: "=HH" escapes, and '_' for a space, since a word
// may hold no blank. An "=" without two hex digits is kept as written, so
// the rest of the word still reads.
void appendQDecoded(std::string_view text, std::string& out) {
  out += platform::hexEscapesDecoded(text, '=', '_');
}

std::string base64Encoded(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto at = [&](std::size_t k) {
      // The step through unsigned char keeps a byte from 0x80 up from being sign-extended over its
      // neighbours in the group.
      return k < bytes.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]))
                              : 0U;
    };
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    // Positions past the end were filled with zero bits and show as padding: "AB" gives "QUI=".
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
  }
  return out;
}

// An encoded-word "=?charset?B?text?=" (or ?Q?) found at a position.
struct EncodedWord {
  std::size_t end = 0;       // just past its "?="
  // A view into the value that was searched, so it must not outlive that value.
  std::string_view charset;  // as written, an RFC 2231 language ("*en") left out
  std::string bytes;         // its text decoded
};

std::optional<EncodedWord> encodedWordAt(std::string_view value, std::size_t at) {
  if (value.substr(at, 2) != "=?") return std::nullopt;
  const std::size_t charsetStart = at + 2;
  const std::size_t charsetEnd = value.find('?', charsetStart);
  if (charsetEnd == std::string_view::npos || charsetEnd == charsetStart) return std::nullopt;
  std::string_view charset = value.substr(charsetStart, charsetEnd - charsetStart);
  for (const char c : charset) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '(' || c == ')')
      return std::nullopt;
  }
  // Exactly one encoding letter must stand between two question marks. The length test comes
  // first, so neither index below runs past the end.
  if (charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?') return std::nullopt;
  const char encoding = value[charsetEnd + 1];
  const bool base64 = encoding == 'B' || encoding == 'b';
  if (!base64 && encoding != 'Q' && encoding != 'q') return std::nullopt;
  const std::size_t textStart = charsetEnd + 3;
  const std::size_t textEnd = value.find('?', textStart);
  // The first "?" in the text has to be the one that closes the word; a bare "?" inside it means
  // this is no encoded-word.
  if (textEnd == std::string_view::npos || textEnd + 1 >= value.size() ||
      value[textEnd + 1] != '=') {
    return std::nullopt;
  }
  const std::string_view text = value.substr(textStart, textEnd - textStart);
  for (const char c : text) {
    if (isFoldingBlank(c)) return std::nullopt;
  }
  EncodedWord word;
  word.end = textEnd + 2;
  word.charset = charset.substr(0, charset.find('*'));
  if (base64) {
    appendBase64Decoded(text, word.bytes);
  } else {
    appendQDecoded(text, word.bytes);
  }
  return word;
}

}  // namespace

std::string joinEncodedWords(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t start = value.find("=?", at);
    if (start == std::string_view::npos) break;
    std::optional<EncodedWord> first = encodedWordAt(value, start);
    if (!first) {
      // The "=?" that starts no valid word is copied as plain text and the search resumes behind
      // it, so the loop always advances and a real word further on is still found.
      out.append(value.substr(at, start + 2 - at));
      at = start + 2;
      continue;
    }
    out.append(value.substr(at, start - at));
    // Only the bytes are moved out; the charset of the first word is still needed for the
    // comparisons and the output.
    std::string bytes = std::move(first->bytes);
    std::size_t end = first->end;
    int words = 1;
    for (;;) {
      // end moves only when a word is joined. Blanks skipped in vain are therefore still copied
      // later, as they stand before plain text or a word of another charset.
      std::size_t next = end;
      while (next < value.size() && isFoldingBlank(value[next])) ++next;
      std::optional<EncodedWord> following = encodedWordAt(value, next);
      if (!following || !platform::equalsIgnoringCase(following->charset, first->charset)) break;
      bytes += following->bytes;
      end = following->end;
      ++words;
    }
    if (words == 1) {
      // A word with no partner is copied as written, keeping its own encoding and any language
      // suffix; a joined word is base64 and has no suffix.
      out.append(value.substr(start, end - start));
    } else {
      out += "=?";
      out.append(first->charset);
      out += "?B?";
      out += base64Encoded(bytes);
      out += "?=";
    }
    at = end;
  }
  if (at < value.size()) out.append(value.substr(at));
  return out;
}

bool needsPreparation(std::string_view raw) {
  if (raw.find("=?") != std::string_view::npos) return true;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::string preparedHeaderValue(std::string_view raw) {
  // The repair has to come before the joining, since joined bytes are hidden in base64 and could
  // no longer be examined here.
  if (isDamagedUtf8(raw)) return joinEncodedWords(validUtf8(raw));
  return joinEncodedWords(raw);
}

}  // namespace trevasse::mailstore
