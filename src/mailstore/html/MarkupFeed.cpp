#include "mailstore/html/MarkupFeed.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace trevasse::mailstore {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at the start of `bytes` (not empty): whether it is well
// formed, and its length; for one that is not, the length of what one U+FFFD
// replaces (the lead byte and those of its continuation bytes that fit it),
// as browsers replace it. Overlong forms, surrogates and code points past
// U+10FFFF are not well formed.
struct Utf8Sequence {
  bool wellFormed;
  std::size_t length;
};

Utf8Sequence utf8Sequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0x01 && lead <= 0x7F) return {true, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};  // a NUL, a continuation byte, or no lead byte of any sequence
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size() || byte(i) < low || byte(i) > high) return {false, i};
    low = 0x80;
    high = 0xBF;
  }
  return {true, length};
}

// What the nesting rules need to know of an element.
enum Trait : unsigned {
  kVoid = 1u << 0,             // never holds anything, has no end tag
  kRawText = 1u << 1,          // its content is text up to its own end tag, none of it seen
  kDocument = 1u << 2,         // <html>, <head>, <body>: left out
  kBlock = 1u << 3,            // an end tag of an inline element does not reach past it
  kClosesParagraph = 1u << 4,  // its start tag ends an open paragraph
  kTableScope = 1u << 5,       // what is outside it is not closed from within
  kListScope = 1u << 6,        // a list item outside it is not closed from within
  kHeading = 1u << 7,
};

unsigned traitsOf(std::string_view name) {
  constexpr unsigned kParagraphBlock = kBlock | kClosesParagraph;
  static const std::unordered_map<std::string_view, unsigned> traits = {
      {"area", kVoid},
      {"base", kVoid},
      {"basefont", kVoid},
      {"br", kVoid},
      {"col", kVoid},
      {"embed", kVoid},
      {"frame", kVoid},
      {"hr", kVoid | kClosesParagraph},
      {"img", kVoid},
      {"input", kVoid},
      {"keygen", kVoid},
      {"link", kVoid},
      {"meta", kVoid},
      {"param", kVoid},
      {"source", kVoid},
      {"track", kVoid},
      {"wbr", kVoid},
      {"script", kRawText},
      {"style", kRawText},
      {"title", kRawText},
      {"html", kDocument},
      {"head", kDocument},
      {"body", kDocument},
      {"address", kParagraphBlock},
      {"article", kParagraphBlock},
      {"aside", kParagraphBlock},
      {"blockquote", kParagraphBlock},
      {"center", kParagraphBlock},
      {"details", kParagraphBlock},
      {"dialog", kParagraphBlock},
      {"div", kParagraphBlock},
      {"dl", kParagraphBlock},
      {"dd", kParagraphBlock},
      {"dt", kParagraphBlock},
      {"fieldset", kParagraphBlock},
      {"figcaption", kParagraphBlock},
      {"figure", kParagraphBlock},
      {"footer", kParagraphBlock},
      {"form", kParagraphBlock},
      {"header", kParagraphBlock},
      {"hgroup", kParagraphBlock},
      {"li", kParagraphBlock},
      {"listing", kParagraphBlock},
      {"main", kParagraphBlock},
      {"nav", kParagraphBlock},
      {"p", kParagraphBlock},
      {"plaintext", kParagraphBlock},
      {"pre", kParagraphBlock},
      {"section", kParagraphBlock},
      {"summary", kParagraphBlock},
      {"xmp", kParagraphBlock},
      {"h1", kParagraphBlock | kHeading},
      {"h2", kParagraphBlock | kHeading},
      {"h3", kParagraphBlock | kHeading},
      {"h4", kParagraphBlock | kHeading},
      {"h5", kParagraphBlock | kHeading},
      {"h6", kParagraphBlock | kHeading},
      {"dir", kParagraphBlock | kListScope},
      {"menu", kParagraphBlock | kListScope},
      {"ol", kParagraphBlock | kListScope},
      {"ul", kParagraphBlock | kListScope},
      // As in the quirks of old mail, a table does not end the paragraph
      // it stands in.
      {"table", kBlock | kTableScope},
      {"caption", kBlock | kTableScope},
      {"td", kBlock | kTableScope},
      {"th", kBlock | kTableScope},
      {"tr", kBlock},
      {"tbody", kBlock},
      {"thead", kBlock},
      {"tfoot", kBlock},
      {"template", kBlock | kTableScope},
  };
  const auto found = traits.find(name);
  return found == traits.end() ? 0u : found->second;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Tag names longer than this are no element HTML knows; they are cut, so
// that a tag costs the parser a bounded amount.
constexpr std::size_t kMaxNameLength = 32;

class Feed {
 public:
  Feed(std::string_view html, std::size_t pieceSize,
       const std::function<void(std::string_view, bool)>& parse)
      : html_(html), pieceSize_(pieceSize), parse_(parse) {}

  void run() {
    piece_ = "<body>";
    while (at_ < html_.size()) {
      const std::size_t open = std::min(html_.find('<', at_), html_.size());
      text(open);
      if (at_ < html_.size()) markup();
    }
    parse_(piece_, true);
  }

 private:
  struct Open {
    std::string name;
    unsigned traits;
  };

  struct Tag {
    std::string name;
    bool closing = false;
    std::string attributes;  // the few kept, written out again
  };

  // The text up to `end` (not including it), in pieces of at most the size
  // the parser is given at a time.
  void text(std::size_t end) {
    while (at_ < end) {
      const std::size_t stop = std::min(end, at_ + pieceSize_);
      std::size_t run = at_;
      while (run < stop && static_cast<unsigned char>(html_[run]) - 1u < 0x7Fu) ++run;
      piece_.append(html_.substr(at_, run - at_));
      at_ = run;
      if (at_ < stop) {
        // Copied when it starts a well-formed sequence, else replaced: after
        // one bad byte libxml2 would read the rest of the mail as Latin-1.
        const Utf8Sequence sequence = utf8Sequence(html_.substr(at_, end - at_));
        piece_.append(sequence.wellFormed ? html_.substr(at_, sequence.length) : kReplacement);
        at_ += sequence.length;
      }
      if (piece_.size() >= pieceSize_) send();
    }
  }

  // At a "<": a tag, a comment, a declaration or a "<" that is text.
  void markup() {
    const std::string_view rest = html_.substr(at_);
    const char next = rest.size() > 1 ? rest[1] : '\0';
    const char third = rest.size() > 2 ? rest[2] : '\0';
    if (isAsciiLetter(next)) {
      tag(false);
    } else if (next == '/' && isAsciiLetter(third)) {
      tag(true);
    } else if (next == '/' && third == '>') {
      at_ += 3;  // "</>" is nothing
    } else if (rest.starts_with("<!--")) {
      comment();
    } else if (next == '!' || next == '?' || (next == '/' && rest.size() > 2)) {
      skipPast('>');  // a declaration, a processing instruction, a bogus end tag
    } else {
      piece_ += "&lt;";
      ++at_;
    }
    if (piece_.size() >= pieceSize_) send();
  }

  void comment() {
    std::size_t from = at_ + 4;
    // "<!-->" and "<!--->" are whole, empty comments.
    if (html_.substr(from, 1) == ">") {
      at_ = from + 1;
      return;
    }
    if (html_.substr(from, 2) == "->") {
      at_ = from + 2;
      return;
    }
    for (;;) {
      const std::size_t dashes = html_.find("--", from);
      if (dashes == std::string_view::npos) {
        at_ = html_.size();
        return;
      }
      const std::string_view after = html_.substr(dashes + 2);
      if (after.starts_with(">")) {
        at_ = dashes + 3;
        return;
      }
      if (after.starts_with("!>")) {
        at_ = dashes + 4;
        return;
      }
      from = dashes + 1;
    }
  }

  void skipPast(char c) {
    const std::size_t end = html_.find(c, at_);
    at_ = end == std::string_view::npos ? html_.size() : end + 1;
  }

  void tag(bool closing) {
    Tag tag;
    tag.closing = closing;
    std::size_t at = at_ + (closing ? 2 : 1);
    while (at < html_.size() && !isHtmlSpace(html_[at]) && html_[at] != '/' && html_[at] != '>') {
      const char c = lowerAscii(html_[at]);
      const bool nameCharacter =
          isAsciiLetter(c) || isAsciiDigit(c) || c == ':' || c == '_' || c == '-' || c == '.';
      if (nameCharacter && tag.name.size() < kMaxNameLength) tag.name += c;
      ++at;
    }
    if (!attributes(at, tag)) {
      at_ = html_.size();  // a tag that the input ends inside is no tag
      return;
    }
    at_ = at;
    const unsigned traits = traitsOf(tag.name);
    if ((traits & kDocument) != 0) return;
    if (tag.closing && tag.name == "br") tag.closing = false;  // as browsers read "</br>"
    if (tag.closing) {
      endTag(tag.name);
    } else if ((traits & kRawText) != 0) {
      skipRawText(tag.name);
    } else {
      startTag(tag, traits);
    }
  }

  void startTag(const Tag& tag, unsigned traits) {
    const std::string& name = tag.name;
    // The elements that this one ends, as a browser ends them.
    const auto blockButNotDivOrParagraph = [](const Open& open) {
      return (open.traits & kBlock) != 0 && !isOneOf(open.name, {"div", "p", "address"});
    };
    if (name == "li") {
      closeNearest([](const Open& open) { return open.name == "li"; }, blockButNotDivOrParagraph);
    } else if (name == "dd" || name == "dt") {
      closeNearest(
          [](const Open& open) {
            return isOneOf(open.name, {"dd", "dt"});
          },
          blockButNotDivOrParagraph);
    } else if (name == "td" || name == "th") {
      closeNearest(
          [](const Open& open) {
            return isOneOf(open.name, {"td", "th"});
          },
          [](const Open& open) {
            return isOneOf(open.name, {"tr", "table", "tbody", "thead", "tfoot"});
          });
    } else if (name == "tr") {
      closeNearest([](const Open& open) { return open.name == "tr"; },
                   [](const Open& open) {
                     return isOneOf(open.name, {"table", "tbody", "thead", "tfoot"});
                   });
    } else if (isOneOf(name, {"tbody", "thead", "tfoot"})) {
      closeNearest(
          [](const Open& open) {
            return isOneOf(open.name, {"tbody", "thead", "tfoot"});
          },
          [](const Open& open) { return open.name == "table"; });
    } else if (name == "option" || name == "optgroup") {
      if (!open_.empty() && open_.back().name == "option") closeTop();
      if (name == "optgroup" && !open_.empty() && open_.back().name == "optgroup") closeTop();
    } else if (name == "rt" || name == "rp") {
      if (!open_.empty() && isOneOf(open_.back().name, {"rt", "rp"})) closeTop();
    }
    if ((traits & kHeading) != 0 && !open_.empty() && (open_.back().traits & kHeading) != 0) {
      closeTop();
    }
    if ((traits & kClosesParagraph) != 0) {
      closeNearest([](const Open& open) { return open.name == "p"; },
                   [](const Open& open) { return (open.traits & kTableScope) != 0; });
    }

    if ((traits & kVoid) == 0) {
      if (open_.size() >= static_cast<std::size_t>(kMaxHtmlNesting)) {
        ++dropped_;
        return;
      }
      open_.push_back({name, traits});
    }
    piece_ += '<';
    piece_ += name;
    piece_ += tag.attributes;
    piece_ += '>';
  }

  void endTag(const std::string& name) {
    const unsigned traits = traitsOf(name);
    if ((traits & kVoid) != 0) return;
    if (dropped_ > 0) {
      // For a well-formed document, exactly the end tags of the start tags
      // left out.
      --dropped_;
      return;
    }
    // Whether an element open within the one to close keeps this end tag
    // from reaching it.
    const auto stops = [&](const Open& open) {
      if ((traits & kBlock) == 0) return (open.traits & kBlock) != 0;
      if (name == "table") return false;
      if (isOneOf(name, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption"})) {
        return open.name == "table";
      }
      if (name == "li" && (open.traits & kListScope) != 0) return true;
      return (open.traits & kTableScope) != 0;
    };
    const bool closed = closeNearest([&](const Open& open) { return open.name == name; }, stops);
    // A browser reads a "</p>" that ends no paragraph as an empty one.
    if (!closed && name == "p" && open_.size() < static_cast<std::size_t>(kMaxHtmlNesting)) {
      piece_ += "<p></p>";
    }
  }

  // Closes the nearest open element that `target` accepts, and all open
  // within it, unless an element that `stop` accepts comes first.
  template <typename Target, typename Stop>
  bool closeNearest(const Target& target, const Stop& stop) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (target(open_[i])) {
        while (open_.size() > i) closeTop();
        return true;
      }
      if (stop(open_[i])) return false;
    }
    return false;
  }

  void closeTop() {
    piece_ += "</";
    piece_ += open_.back().name;
    piece_ += '>';
    open_.pop_back();
  }

  // Reads the attributes from `at` to past the ">" that ends the tag, as a
  // browser does (quotes only around a value), and keeps those that number a
  // list. False when the input ends first.
  bool attributes(std::size_t& at, Tag& tag) {
    const auto skipSpaces = [&](bool slashes) {
      while (at < html_.size() && (isHtmlSpace(html_[at]) || (slashes && html_[at] == '/'))) ++at;
    };
    for (;;) {
      skipSpaces(true);
      if (at >= html_.size()) return false;
      if (html_[at] == '>') {
        ++at;
        return true;
      }
      const std::size_t nameStart = at++;  // a first "=" belongs to the name
      while (at < html_.size() && !isHtmlSpace(html_[at]) && html_[at] != '/' && html_[at] != '>' &&
             html_[at] != '=') {
        ++at;
      }
      const std::string_view name = html_.substr(nameStart, at - nameStart);
      skipSpaces(false);
      std::string_view value;
      if (at < html_.size() && html_[at] == '=') {
        ++at;
        skipSpaces(false);
        if (at >= html_.size()) return false;
        if (html_[at] == '"' || html_[at] == '\'') {
          const std::size_t close = html_.find(html_[at], at + 1);
          if (close == std::string_view::npos) return false;
          value = html_.substr(at + 1, close - at - 1);
          at = close + 1;
        } else {
          const std::size_t valueStart = at;
          while (at < html_.size() && !isHtmlSpace(html_[at]) && html_[at] != '>') ++at;
          value = html_.substr(valueStart, at - valueStart);
        }
      }
      keep(tag, name, value);
    }
  }

  // Keeps an attribute that numbers a list: the first of its name, its value
  // cut to the letters, digits and signs of a number or a list type.
  static void keep(Tag& tag, std::string_view name, std::string_view value) {
    if (tag.closing || name.size() > 5) return;
    std::string lower;
    for (const char c : name) lower += lowerAscii(c);
    const bool wanted = (tag.name == "ol" && (lower == "start" || lower == "type")) ||
                        (tag.name == "li" && lower == "value");
    if (!wanted || tag.attributes.find(" " + lower + "=") != std::string::npos) return;
    std::string kept;
    for (const char c : value) {
      if (kept.size() >= 16) break;
      if (isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '+') kept += c;
    }
    tag.attributes += " " + lower + "=\"" + kept + "\"";
  }

  // Past the end tag of a raw text element, or to the end of the input when
  // it is never closed.
  void skipRawText(std::string_view name) {
    std::size_t from = at_;
    for (;;) {
      const std::size_t close = html_.find("</", from);
      if (close == std::string_view::npos) {
        at_ = html_.size();
        return;
      }
      const std::string_view after = html_.substr(close + 2);
      const char next = after.size() > name.size() ? after[name.size()] : '>';
      if (startsWithIgnoringCase(after, name) &&
          (isHtmlSpace(next) || next == '/' || next == '>')) {
        std::size_t at = close + 2 + name.size();
        Tag ignored;
        ignored.closing = true;
        at_ = attributes(at, ignored) ? at : html_.size();
        return;
      }
      from = close + 2;
    }
  }

  // Hands the parser what has been gathered, but for a character reference
  // it ends in, which goes with the next piece so that it is read whole.
  void send() {
    std::size_t held = 0;
    const std::size_t ampersand = piece_.rfind('&');
    if (ampersand != std::string::npos && piece_.size() - ampersand <= 40 &&
        std::all_of(piece_.begin() + static_cast<std::ptrdiff_t>(ampersand) + 1, piece_.end(),
                    [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '#'; })) {
      held = piece_.size() - ampersand;
    }
    std::string next = piece_.substr(piece_.size() - held);
    piece_.resize(piece_.size() - held);
    piece_ += "<!---->";
    parse_(piece_, false);
    piece_ = std::move(next);
  }

  std::string_view html_;
  std::size_t pieceSize_;
  const std::function<void(std::string_view, bool)>& parse_;
  std::size_t at_ = 0;
  std::string piece_;
  std::vector<Open> open_;
  int dropped_ = 0;  // start tags left out whose end tags are still to come
};

}  // namespace

void feedMarkup(std::string_view html, std::size_t pieceSize,
                const std::function<void(std::string_view piece, bool last)>& parse) {
  Feed(html, pieceSize, parse).run();
}

}  // namespace trevasse::mailstore
