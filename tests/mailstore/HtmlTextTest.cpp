#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mailstore/html/HtmlText.h"

namespace trevasse::mailstore {
namespace {

struct Html {
  const char* what;
  std::string html;
  std::string text;
};

TEST(HtmlText, ReadsAsAReaderSeesIt) {
  const Html cases[] = {
      {"entities", "<p>Gr&uuml;&szlig;e &mdash; &lt;b&gt; &amp; &#x263A; &#8364;&nbsp;5</p>",
       "Grüße — <b> & ☺ € 5"},
      {"paragraphs apart, a <br> a line break",
       "<p>Dear all,</p><p>the figures<br>are attached.</p><div>Ann</div>",
       "Dear all,\n\nthe figures\nare attached.\n\nAnn"},
      {"head, style and script dropped",
       "<html><head><title>Newsletter</title><style>p { color: red }</style></head>"
       "<body><script>document.write('x')</script><p>Hello</p></body></html>",
       "Hello"},
      {"list items after their bullet or number",
       "<ul><li>one</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>",
       "\u2022 one\n\u2022 two\n1. first\n2. second"},
      {"table cells on lines of their own", "<table><tr><td>Net</td><td>100</td></tr></table>",
       "Net\n100"},
      {"raw UTF-8", "<p>日本語のメール</p>", "日本語のメール"},
  };
  for (const Html& c : cases) EXPECT_EQ(plainTextOfHtml(c.html), c.text) << c.what;
}

TEST(HtmlText, NothingTheDocumentNamesIsLoaded) {
  const std::string text = plainTextOfHtml(
      "<style>@import url(/etc/passwd);</style><link rel=stylesheet href=\"/etc/hostname\">"
      "<img src=\"/etc/hosts\" alt=\"x\">visible");
  EXPECT_EQ(text, "visible");
}

double secondsFor(const std::string& html, std::string* text = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::string result = plainTextOfHtml(html);
  if (text != nullptr) *text = std::move(result);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Entities replaced one at a time, or an element depth that Qt's reader pays
// for with every element, took seconds to minutes for a mail of a megabyte.
TEST(HtmlText, HostileHtmlIsReadInLinearTime) {
  std::string entities;
  for (int i = 0; i < 400000; ++i) entities += "&lt;";
  std::string text;
  EXPECT_LT(secondsFor(entities, &text), 5.0);
  EXPECT_EQ(text, std::string(400000, '<'));

  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><b>";
  deep += "bottom";
  EXPECT_LT(secondsFor(deep, &text), 5.0);
  EXPECT_EQ(text, "bottom");

  // The limit flattens the innermost tags only; the text in them stays.
  std::string nested = "<div>";
  for (int i = 0; i < 200; ++i) nested += "<span>";
  nested += "a";
  for (int i = 0; i < 200; ++i) nested += "</span>";
  nested += "</div><p>b</p>";
  EXPECT_EQ(plainTextOfHtml(nested), "a\n\nb");
}

}  // namespace
}  // namespace trevasse::mailstore
