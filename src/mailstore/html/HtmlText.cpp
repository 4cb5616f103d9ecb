#include "mailstore/html/HtmlText.h"

#include <QString>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextDocument>
#include <QTextList>
#include <QTextListFormat>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <array>
#include <cctype>

#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

// A document that loads nothing it refers to. Qt would otherwise read local
// files named by an image or an @import, and a mail decides those names.
class DetachedDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int type, const QUrl& name) override {
    (void)type;
    (void)name;
    return {};
  }
};

bool isOneOf(std::string_view name, const auto& names) {
  for (const std::string_view candidate : names) {
    if (platform::equalsIgnoringCase(name, candidate)) return true;
  }
  return false;
}

// Elements that never hold others, and elements that the next one of their
// kind closes by itself: neither makes the document deeper.
constexpr std::array<std::string_view, 16> kVoid = {
    "area", "base", "br",    "col",    "embed", "hr",  "img",      "input",
    "link", "meta", "param", "source", "track", "wbr", "basefont", "frame"};
constexpr std::array<std::string_view, 14> kSelfClosing = {
    "p",      "li",       "td",    "th",    "tr",    "dt", "dd",
    "option", "optgroup", "thead", "tbody", "tfoot", "rt", "rp"};
// Elements whose content is text up to their own end tag, not markup.
constexpr std::array<std::string_view, 4> kRawText = {"script", "style", "title", "textarea"};

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == ':' || c == '_';
}

// The HTML with every element nested more than kMaxHtmlNesting deep left
// out (its tags only; the text stays). Qt's HTML reader takes time in
// proportion to the depth for every element, so a hostile mail of a few
// hundred kilobytes of "<div>" would otherwise take minutes. One pass; the
// depth is counted per start and end tag without matching names, which for a
// well-formed document drops exactly the innermost tags beyond the limit.
std::string flattened(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  int depth = 0;
  int dropped = 0;  // start tags left out whose end tags are still to come
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    if (open == std::string_view::npos) break;
    out.append(html.substr(at, open - at));
    at = open;
    if (html.substr(open, 4) == "<!--") {
      const std::size_t end = html.find("-->", open + 4);
      at = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(open, at - open));
      continue;
    }
    const bool closing = open + 1 < html.size() && html[open + 1] == '/';
    std::size_t nameEnd = open + (closing ? 2 : 1);
    while (nameEnd < html.size() && isNameCharacter(html[nameEnd])) ++nameEnd;
    const std::string_view name =
        html.substr(open + (closing ? 2 : 1), nameEnd - open - (closing ? 2 : 1));
    if (name.empty()) {
      out.push_back('<');
      at = open + 1;
      continue;
    }
    // The tag ends at the first ">" outside a quoted attribute value.
    std::size_t end = nameEnd;
    char quote = 0;
    for (; end < html.size(); ++end) {
      const char c = html[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    const std::size_t tagEnd = end < html.size() ? end + 1 : html.size();
    const std::string_view tag = html.substr(open, tagEnd - open);
    const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    bool keep = true;
    if (platform::equalsIgnoringCase(name, "link")) {
      // It names a resource, which is never loaded, and Qt's reader takes
      // everything after a <link> in the body for the link's own content.
      at = tagEnd;
      continue;
    }
    if (closing) {
      if (!isOneOf(name, kVoid) && !isOneOf(name, kSelfClosing)) {
        if (dropped > 0) {
          --dropped;
          keep = false;
        } else if (depth > 0) {
          --depth;
        }
      }
    } else if (!empty && !isOneOf(name, kVoid) && !isOneOf(name, kSelfClosing)) {
      if (depth >= kMaxHtmlNesting) {
        ++dropped;
        keep = false;
      } else {
        ++depth;
      }
    }
    if (keep) out.append(tag);
    at = tagEnd;
    if (!closing && keep && isOneOf(name, kRawText)) {
      // Up to the matching end tag, whatever looks like markup is text.
      std::size_t search = at;
      std::size_t close = std::string_view::npos;
      while ((search = html.find("</", search)) != std::string_view::npos) {
        const std::string_view after = html.substr(search + 2, name.size());
        if (platform::equalsIgnoringCase(after, name)) {
          close = search;
          break;
        }
        search += 2;
      }
      const std::size_t textEnd = close == std::string_view::npos ? html.size() : close;
      out.append(html.substr(at, textEnd - at));
      at = textEnd;
    }
  }
  if (at < html.size()) out.append(html.substr(at));
  return out;
}

// A block's text as plain text: Qt keeps a <br> as a line separator inside
// the block, a non-breaking space as such, and an image as an object mark.
QString plainBlockText(const QTextBlock& block) {
  QString text = block.text();
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      out.append(u'\n');
    } else if (c == QChar::Nbsp) {
      out.append(u' ');
    } else if (c == QChar::ObjectReplacementCharacter) {
      continue;
    } else {
      out.append(c);
    }
  }
  return out;
}

QString listMark(const QTextBlock& block) {
  const QTextList* list = block.textList();
  if (list == nullptr) return {};
  const QTextListFormat format = list->format();
  const QString indent(2 * std::max(format.indent() - 1, 0), u' ');
  switch (format.style()) {
    case QTextListFormat::ListDisc:
    case QTextListFormat::ListCircle:
    case QTextListFormat::ListSquare:
      return indent + QStringLiteral("\u2022 ");
    default:
      return indent + list->itemText(block) + u' ';
  }
}

}  // namespace

std::string plainTextOfHtml(std::string_view html) {
  const std::string flat = flattened(html);
  DetachedDocument document;
  document.setHtml(QString::fromUtf8(flat.data(), static_cast<qsizetype>(flat.size())));

  QString text;
  bool first = true;
  QTextBlock previous;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (!first) {
      text.append(u'\n');
      // Paragraphs that a browser sets apart are set apart by an empty line.
      const bool apart =
          previous.blockFormat().bottomMargin() > 0 || block.blockFormat().topMargin() > 0;
      if (apart && previous.textList() == nullptr && block.textList() == nullptr &&
          !previous.text().isEmpty() && !block.text().isEmpty()) {
        text.append(u'\n');
      }
    }
    first = false;
    text.append(listMark(block));
    text.append(plainBlockText(block));
    previous = block;
  }
  // The frames of tables and the like are empty blocks of their own: no
  // empty lines at the start or the end, and never two in a row.
  QString tidy;
  tidy.reserve(text.size());
  int breaks = 0;
  for (const QChar c : text) {
    if (c == u'\n') {
      ++breaks;
      continue;
    }
    if (!tidy.isEmpty()) tidy.append(QString(std::min(breaks, 2), u'\n'));
    breaks = 0;
    tidy.append(c);
  }
  while (!tidy.isEmpty() && tidy.back().isSpace()) tidy.chop(1);
  const QByteArray utf8 = tidy.toUtf8();
  return {utf8.constData(), static_cast<std::size_t>(utf8.size())};
}

}  // namespace trevasse::mailstore
