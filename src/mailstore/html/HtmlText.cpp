#include "mailstore/html/HtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailstore/html/MarkupFeed.h"

namespace trevasse::mailstore {
namespace {

// The white space that HTML collapses; a non-breaking space is not among it.
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ---------------------------------------------------------------------------
// The text a reader sees, written as the parser reports elements and text.
//
// Block elements end the line; those that a browser sets apart with a margin
// (paragraphs, headings, quotations, preformatted text) leave an empty line,
// except next to a list item, so that a list reads as one piece. Never more
// than one empty line in a row, none at the start or the end.

enum class Kind {
  kInline,
  kBlock,      // a line of its own
  kApart,      // a line of its own and an empty line around it
  kPre,        // set apart, its white space kept as it is
  kList,       // a block that numbers or bullets its items
  kListItem,   // a line of its own after its bullet or number
  kLineBreak,  // <br>
  kRule,       // <hr>: ends the paragraph, holds nothing
  kHidden,     // nothing in it is seen (<head>, <script>, <style> and <title>
               // never reach the parser: see MarkupFeed.h)
};

Kind kindOf(std::string_view name) {
  static const std::unordered_map<std::string_view, Kind> kinds = {
      {"address", Kind::kBlock},    {"article", Kind::kBlock},   {"aside", Kind::kBlock},
      {"blockquote", Kind::kApart}, {"br", Kind::kLineBreak},    {"caption", Kind::kBlock},
      {"center", Kind::kBlock},     {"dd", Kind::kBlock},        {"details", Kind::kBlock},
      {"dialog", Kind::kBlock},     {"dir", Kind::kList},        {"div", Kind::kBlock},
      {"dl", Kind::kApart},         {"dt", Kind::kBlock},        {"fieldset", Kind::kBlock},
      {"figcaption", Kind::kBlock}, {"figure", Kind::kApart},    {"footer", Kind::kBlock},
      {"form", Kind::kBlock},       {"h1", Kind::kApart},        {"h2", Kind::kApart},
      {"h3", Kind::kApart},         {"h4", Kind::kApart},        {"h5", Kind::kApart},
      {"h6", Kind::kApart},         {"header", Kind::kBlock},    {"hgroup", Kind::kBlock},
      {"hr", Kind::kRule},          {"legend", Kind::kBlock},    {"li", Kind::kListItem},
      {"listing", Kind::kPre},      {"main", Kind::kBlock},      {"menu", Kind::kList},
      {"nav", Kind::kBlock},        {"ol", Kind::kList},         {"p", Kind::kApart},
      {"plaintext", Kind::kPre},    {"pre", Kind::kPre},         {"section", Kind::kBlock},
      {"summary", Kind::kBlock},    {"table", Kind::kBlock},     {"tbody", Kind::kBlock},
      {"td", Kind::kBlock},         {"template", Kind::kHidden}, {"tfoot", Kind::kBlock},
      {"th", Kind::kBlock},         {"thead", Kind::kBlock},     {"tr", Kind::kBlock},
      {"ul", Kind::kList},          {"xmp", Kind::kPre},
  };
  const auto found = kinds.find(name);
  return found == kinds.end() ? Kind::kInline : found->second;
}

// A list number as the list's type writes it: 1, a, A, i or I.
std::string numberText(long long number, char type) {
  if (number > 0 && (type == 'a' || type == 'A')) {
    std::string letters;
    for (long long n = number; n > 0; n = (n - 1) / 26) {
      letters.insert(letters.begin(), static_cast<char>(type + (n - 1) % 26));
    }
    return letters;
  }
  if (number > 0 && number < 4000 && (type == 'i' || type == 'I')) {
    static constexpr std::array<std::pair<int, std::string_view>, 13> kRoman = {{
        {1000, "m"},
        {900, "cm"},
        {500, "d"},
        {400, "cd"},
        {100, "c"},
        {90, "xc"},
        {50, "l"},
        {40, "xl"},
        {10, "x"},
        {9, "ix"},
        {5, "v"},
        {4, "iv"},
        {1, "i"},
    }};
    std::string roman;
    long long rest = number;
    for (const auto& [value, digits] : kRoman) {
      for (; rest >= value; rest -= value) roman += digits;
    }
    if (type == 'I') {
      for (char& c : roman) c = static_cast<char>(c - 'a' + 'A');
    }
    return roman;
  }
  return std::to_string(number);
}

// A list number given by an attribute ("start", "value"); out-of-range
// numbers are held to a range no list reaches.
std::optional<long long> numberAttribute(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  long long number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (end == digits.data()) return std::nullopt;
  constexpr long long kLimit = 1'000'000'000;
  if (error == std::errc::result_out_of_range) number = digits.front() == '-' ? -kLimit : kLimit;
  return std::clamp(number, -kLimit, kLimit);
}

const char* attribute(const xmlChar** attributes, const char* name) {
  if (attributes == nullptr) return nullptr;
  for (const xmlChar** at = attributes; at[0] != nullptr; at += 2) {
    if (std::strcmp(reinterpret_cast<const char*>(at[0]), name) == 0) {
      return at[1] != nullptr ? reinterpret_cast<const char*>(at[1]) : "";
    }
  }
  return nullptr;
}

// The code points that the C1 controls stand for in Windows-1252, which is
// what a character reference such as "&#150;" means in mail written on
// Windows; the five it leaves undefined are dropped.
constexpr std::array<std::string_view, 32> kWindows1252 = {
    "€", "",  "‚", "ƒ", "„", "…", "†", "‡", "ˆ", "‰", "Š", "‹", "Œ", "", "Ž", "",
    "",  "‘", "’", "“", "”", "•", "–", "—", "˜", "™", "š", "›", "œ", "", "ž", "Ÿ"};

// Lists nested deeper than this are indented no further: a page has no room
// for more, and a mail of deeply nested lists would otherwise put hundreds of
// spaces before every item.
constexpr std::size_t kDeepestIndent = 8;

class TextBuilder {
 public:
  static void onStart(void* self, const xmlChar* name, const xmlChar** attributes) {
    static_cast<TextBuilder*>(self)->start(reinterpret_cast<const char*>(name), attributes);
  }
  static void onEnd(void* self, const xmlChar* name) {
    static_cast<TextBuilder*>(self)->end(reinterpret_cast<const char*>(name));
  }
  static void onCharacters(void* self, const xmlChar* text, int length) {
    static_cast<TextBuilder*>(self)->characters(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  }

  std::string finish() && {
    while (!out_.empty() && isHtmlSpace(out_.back())) out_.pop_back();
    return std::move(out_);
  }

 private:
  struct Element {
    std::string name;
    Kind kind;
  };
  struct List {
    bool ordered;
    char type;
    long long next;
  };

  // The line breaks that an element asks for where it starts and ends.
  static int breaksAround(Kind kind) {
    switch (kind) {
      case Kind::kBlock:
      case Kind::kList:
      case Kind::kListItem:
        return 1;
      case Kind::kApart:
      case Kind::kPre:
      case Kind::kRule:
        return 2;
      default:
        return 0;
    }
  }

  void start(std::string_view name, const xmlChar** attributes) {
    Kind kind = kindOf(name);
    if (hidden_ > 0 && kind != Kind::kHidden) kind = Kind::kInline;
    open_.push_back({std::string(name), kind});
    requestBreak(breaksAround(kind));
    preStart_ = kind == Kind::kPre;
    switch (kind) {
      case Kind::kPre:
        ++pre_;
        break;
      case Kind::kList: {
        const bool ordered = name == "ol";
        const char* type = ordered ? attribute(attributes, "type") : nullptr;
        const long long first =
            ordered ? numberAttribute(attribute(attributes, "start")).value_or(1) : 1;
        lists_.push_back({ordered, type != nullptr && *type != '\0' ? *type : '1', first});
        break;
      }
      case Kind::kListItem:
        ++items_;
        marker_ = markerFor(attributes);
        markerPending_ = true;
        break;
      case Kind::kLineBreak:
        lineBreak();
        break;
      case Kind::kHidden:
        ++hidden_;
        break;
      default:
        break;
    }
  }

  // The parser closes what it opened, but an end tag it could not match
  // closes nothing; the nearest open element of the name is closed here,
  // with all that is still open within it.
  void end(std::string_view name) {
    auto match = std::find_if(open_.rbegin(), open_.rend(),
                              [&](const Element& element) { return element.name == name; });
    if (match == open_.rend()) return;
    const std::size_t keep = open_.size() - static_cast<std::size_t>(match - open_.rbegin()) - 1;
    while (open_.size() > keep) {
      close(open_.back().kind);
      open_.pop_back();
    }
  }

  void close(Kind kind) {
    requestBreak(breaksAround(kind));
    switch (kind) {
      case Kind::kPre:
        --pre_;
        preStart_ = false;
        break;
      case Kind::kList:
        lists_.pop_back();
        break;
      case Kind::kListItem:
        --items_;
        markerPending_ = false;
        break;
      case Kind::kHidden:
        --hidden_;
        break;
      default:
        break;
    }
  }

  std::string markerFor(const xmlChar** attributes) {
    const std::size_t level = std::clamp<std::size_t>(lists_.size(), 1, kDeepestIndent);
    std::string marker(2 * (level - 1), ' ');
    if (lists_.empty() || !lists_.back().ordered) return marker + "\u2022 ";
    List& list = lists_.back();
    if (const auto value = numberAttribute(attribute(attributes, "value"))) list.next = *value;
    marker += numberText(list.next, list.type);
    if (list.next < 1'000'000'000) ++list.next;
    return marker + ". ";
  }

  void characters(std::string_view text) {
    if (hidden_ > 0) return;
    if (pre_ > 0) {
      preformatted(text);
      return;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      if (isHtmlSpace(text[at])) {
        pendingSpace_ = true;
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && !isHtmlSpace(text[end])) ++end;
      visible(text.substr(at, end - at));
      at = end;
    }
  }

  // Inside <pre> every space and line break stands as written, except a line
  // break right after the start tag, which HTML leaves out.
  void preformatted(std::string_view text) {
    if (preStart_) {
      preStart_ = false;
      if (text.starts_with("\r\n")) {
        text.remove_prefix(2);
      } else if (text.starts_with('\n')) {
        text.remove_prefix(1);
      }
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find_first_of("\r\n", at);
      const std::size_t line = end == std::string_view::npos ? text.size() : end;
      if (line > at) visible(text.substr(at, line - at));
      if (end == std::string_view::npos) break;
      lineBreak();
      at = end + 1;
      if (text[end] == '\r' && at < text.size() && text[at] == '\n') ++at;
    }
  }

  // Text that shows, with what has to stand before it: the line breaks the
  // blocks asked for, a collapsed space, a list item's bullet or number.
  void visible(std::string_view text) {
    if (!out_.empty()) {
      int breaks = pendingBreak_;
      if (breaks == 2 && (lastInList_ || items_ > 0)) breaks = 1;
      if (breaks > 0) {
        newlines(breaks);
      } else if (pendingSpace_ && trailingNewlines_ == 0) {
        out_ += ' ';
      }
    }
    pendingBreak_ = 0;
    pendingSpace_ = false;
    if (markerPending_) {
      out_ += marker_;
      markerPending_ = false;
    }
    trailingNewlines_ = 0;
    lastInList_ = items_ > 0;
    // A non-breaking space prints as a space, and a C1 control as the
    // Windows-1252 character it stands for; both are two bytes, C2 xx.
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t special = text.find('\xC2', at);
      if (special == std::string_view::npos || special + 1 >= text.size()) {
        out_.append(text.substr(at));
        break;
      }
      out_.append(text.substr(at, special - at));
      const auto second = static_cast<unsigned char>(text[special + 1]);
      if (second == 0xA0) {
        out_ += ' ';
      } else if (second >= 0x80 && second <= 0x9F) {
        out_.append(kWindows1252[second - 0x80]);
      } else {
        out_.append(text.substr(special, 2));
      }
      at = special + 2;
    }
  }

  void requestBreak(int breaks) {
    if (hidden_ == 0) pendingBreak_ = std::max(pendingBreak_, breaks);
  }

  void lineBreak() {
    if (hidden_ > 0) return;
    if (markerPending_) visible({});
    if (out_.empty()) return;
    if (pendingBreak_ > 0) {
      newlines(pendingBreak_ == 2 && (lastInList_ || items_ > 0) ? 1 : pendingBreak_);
      pendingBreak_ = 0;
    }
    pendingSpace_ = false;
    newlines(trailingNewlines_ + 1);
  }

  // Ends the line so that `count` line breaks (at most two) stand at the
  // end, without the spaces that would trail the line. A line of nothing but
  // spaces (a paragraph of "&nbsp;" that mailers write for a gap) goes with
  // them, and leaves no more than one empty line.
  void newlines(int count) {
    count = std::min(count, 2);
    if (trailingNewlines_ >= count) return;
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    if (out_.empty()) return;
    trailingNewlines_ = 0;
    for (auto at = out_.rbegin(); at != out_.rend() && *at == '\n' && trailingNewlines_ < 2; ++at) {
      ++trailingNewlines_;
    }
    for (; trailingNewlines_ < count; ++trailingNewlines_) out_ += '\n';
  }

  std::string out_;
  std::vector<Element> open_;
  std::vector<List> lists_;
  std::string marker_;
  bool markerPending_ = false;
  int hidden_ = 0;
  int pre_ = 0;
  bool preStart_ = false;
  int items_ = 0;
  bool lastInList_ = false;
  int pendingBreak_ = 0;
  bool pendingSpace_ = false;
  int trailingNewlines_ = 0;
};

struct ParserDeleter {
  void operator()(htmlParserCtxtPtr parser) const { htmlFreeParserCtxt(parser); }
};
using Parser = std::unique_ptr<htmlParserCtxt, ParserDeleter>;

// How much markup the parser is given at a time.
constexpr std::size_t kPieceSize = 64 * 1024;

// A mail's markup errors are the sender's, not this program's: nothing of
// them is printed or kept.
void ignoreError(void* context, xmlErrorPtr error) {
  (void)context;
  (void)error;
}

}  // namespace

std::string plainTextOfHtml(std::string_view html) {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;

  TextBuilder text;
  // Only the events the text is built from: no tree, no entity declarations
  // and no loader for anything the document refers to.
  htmlSAXHandler events{};
  events.startElement = &TextBuilder::onStart;
  events.endElement = &TextBuilder::onEnd;
  events.characters = &TextBuilder::onCharacters;
  events.ignorableWhitespace = &TextBuilder::onCharacters;
  // A handler of its own for errors (which libxml2 takes only from a handler
  // marked complete): HTML_PARSE_NOERROR silences the parser's own reports,
  // but not a handler that something else in the process may have set.
  events.initialized = XML_SAX2_MAGIC;
  events.serror = &ignoreError;

  const Parser parser(
      htmlCreatePushParserCtxt(&events, &text, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (!parser) return {};
  // The input is UTF-8 whatever a <meta> in it declares, nothing is fetched
  // from the network, and no errors or warnings are reported.
  constexpr int kOptions = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                           HTML_PARSE_IGNORE_ENC | HTML_PARSE_NODEFDTD;
  htmlCtxtUseOptions(parser.get(), kOptions);
  // This version of the HTML parser does not record HTML_PARSE_NONET itself;
  // it is set here so that nothing the parser may consult can fetch.
  parser->options |= HTML_PARSE_NONET;

  feedMarkup(html, kPieceSize, [&](std::string_view piece, bool last) {
    htmlParseChunk(parser.get(), piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
  });
  return std::move(text).finish();
}

}  // namespace trevasse::mailstore
