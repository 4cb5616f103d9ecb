/*
 * Checks plainTextOfHtml by comparing its whole result with the text a reader of the mail would
 * see. Most tests hand rows of markup and expected text to expectTexts, which runs them one by
 * one. The later tests build input too long to write out in a row, or watch for side effects by
 * pointing standard error at a temporary file during one call. Since results are compared exactly,
 * a stray blank, an extra empty line or a missing indent fails a row just as a lost word does.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mailstore/html/HtmlText.h"

namespace trevasse::mailstore {
namespace {

struct Html {
  // Printed when the row fails, so it has to tell which rule broke without the markup at hand.
  const char* what;
  // A std::string rather than a C string, because one row holds a NUL byte and must be built with
  // an explicit length.
  std::string html;
  std::string text;
};

// EXPECT_EQ lets the remaining rows run after a failure, so one run shows every row that a change
// breaks.
void expectTexts(const std::vector<Html>& cases) {
  for (const Html& c : cases) EXPECT_EQ(plainTextOfHtml(c.html), c.text) << c.what;
}

// A paragraph asks for an empty line on either side, a division only for a line of its own, and
// the larger gap wins: "Ann" in its <div> still stands one empty line below the paragraph before
// it.
TEST(HtmlText, ReadsAsAReaderSeesIt) {
  expectTexts({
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
  });
}

TEST(HtmlText, ListsTablesAndBlocksTakeTheirLines) {
  std::string deepList;
  // Only the innermost of the 150 items has text. At two blanks a level it would be indented by
  // 298, so the short indent expected below shows the cap, and its single bullet shows that the
  // empty outer items print none.
  for (int i = 0; i < 150; ++i) deepList += "<ul><li>";
  expectTexts({
      {"nested lists indent their items", "<ul><li>a<ul><li>b<ul><li>c</ul></ul><li>d</ul>",
       "\u2022 a\n  \u2022 b\n    \u2022 c\n\u2022 d"},
      {"a numbered list within a numbered list counts on its own",
       "<ol><li>a<ol><li>b</li><li>c</li></ol></li><li>d</li></ol>", "1. a\n  1. b\n  2. c\n2. d"},
      {"start, value and type number as a browser does",
       "<ol start=\"4\"><li>four<li value=\"9\">nine<li>ten</ol>"
       "<ol type=\"a\"><li>x<li>y</ol><ol type=I start=3><li>x<li>y</ol><ol start=-1><li>z</ol>",
       "4. four\n9. nine\n10. ten\na. x\nb. y\nIII. x\nIV. y\n-1. z"},
      {"an item's paragraph stays on its bullet's line, and a list reads as one piece",
       "<p>Intro:</p><ul><li><p>para</p></li><li></li><li>two</ul><p>After</p>",
       "Intro:\n\u2022 para\n\u2022 two\nAfter"},
      {"lists nested past a page's width indent no further, and their text stays",
       deepList + "deep", "              \u2022 deep"},
      {"table cells and rows, closed or not",
       "<table><tr><th>Item</th><th>Price</th></tr><tr><td>Pen<td>1.20<tr><td>Ink</table>"
       "<p>Total</p>",
       "Item\nPrice\nPen\n1.20\nInk\n\nTotal"},
      {"a table within a cell",
       "<table><tr><td><table><tr><td>inner</td></tr></table></td><td>outer</td></tr></table>",
       "inner\nouter"},
      {"headings, quotations and rules stand apart; divisions do not",
       "<h1>Title</h1>text<h2>Sub</h2><blockquote>quoted</blockquote><hr>"
       "<div>a<div>b</div>c</div>",
       "Title\n\ntext\n\nSub\n\nquoted\n\na\nb\nc"},
      {"text outside any block", "Hello<div>World</div>tail", "Hello\nWorld\ntail"},
      {"definition lists", "<dl><dt>Term<dd>Definition<dt>Next</dl>", "Term\nDefinition\nNext"},
      {"line breaks, at most one empty line in a row, none at the ends",
       "<br>a<br><br><br><br>b<br/>c</br>d<p>e<br></p><p>f<br>", "a\n\nb\nc\nd\n\ne\n\nf"},
      {"white space collapses, a non-breaking space does not",
       "  one <b>bold</b>  and\n\t<i>it</i> <p>a&nbsp;&nbsp;b&nbsp;</p>",
       "one bold and it\n\na  b"},
      {"a paragraph of a non-breaking space is a gap, not two",
       "<p>a</p><p>&nbsp;</p><p>&nbsp;</p><p>b</p>", "a\n\nb"},
      {"a \"</p>\" that ends no paragraph is an empty one", "a</p>b", "a\n\nb"},
      {"preformatted text keeps its spaces and lines",
       "<pre>\n  indented\n    more\r\n\n\n\nend</pre><p>after</p>",
       "  indented\n    more\n\nend\n\nafter"},
  });
}

TEST(HtmlText, EntitiesAndBytesReadAsCharacters) {
  // Character numbers 128 to 159 are looked up in Windows-1252: 150 is an en dash there, 146 an
  // apostrophe. In the row of bad bytes, E2 82 is the start of a valid character and becomes one
  // U+FFFD, while ED A0 80 can start none and becomes three.
  expectTexts({
      {"named and numeric references", "&copy; &hellip; &euro;&#x20AC;&#8364;", "© … €€€"},
      {"Windows-1252 numbers, as mail written on Windows means them",
       "&#150; don&#146;t &#147;quoted&#148;", "– don’t “quoted”"},
      {"what is no reference stays as written", "AT&T &bogus; a & b &amp x < y and a<3",
       "AT&T &bogus; a & b &amp x < y and a<3"},
      {"a byte that is not UTF-8 is one U+FFFD, and the text after it stays UTF-8",
       "<p>caf\xE9 ok, \xFF\xFE, \xE2\x82 cut, \xC0\xAF, \xED\xA0\x80; 日本語</p>",
       "caf\uFFFD ok, \uFFFD\uFFFD, \uFFFD cut, \uFFFD\uFFFD, \uFFFD\uFFFD\uFFFD; 日本語"},
      {"a NUL byte", std::string("a\0b", 3), "a\uFFFDb"},
      {"the input is UTF-8 whatever a <meta> declares", "<meta charset=\"iso-8859-1\"><p>Grüße</p>",
       "Grüße"},
  });
}

TEST(HtmlText, WhatAReaderNeverSeesIsLeftOut) {
  // In the end tag row, </scripts> does not close the script, so y is dropped with x and text
  // resumes at z. <!--> and <!---> are complete comments, which is why c and d survive. The
  // declaration ends at the first ">", inside its brackets, so "]>" is left over as text.
  expectTexts({
      {"a script whose text holds markup",
       "<p>a</p><script>document.write('<p>b</p>')</script><p>c</p>", "a\n\nc"},
      {"only the element's own end tag ends it, in any case", "<SCRIPT>x</scripts>y</SCRIPT >z<P>w",
       "z\n\nw"},
      {"a script never closed drops the rest, but not what came before",
       "<p>before</p><p>and <b>this</b></p><script>var a = '</div>'; <p>never",
       "before\n\nand this"},
      {"a style never closed", "<p>kept</p><style>p { color: red } <p>gone", "kept"},
      {"comments, in each of the forms that end one",
       "a<!-- <p>hidden</p> -->b<!-->c<!--->d<!-- x --!>e", "abcde"},
      {"a comment never closed", "a<!-- b", "a"},
      {"a template", "<template><p>x</p></template>y", "y"},
      {"a title in the body", "<body><title>Newsletter</title>text", "text"},
      {"a declaration loads nothing and declares no entity (its \"]>\" is text, as in a browser)",
       "<!DOCTYPE html SYSTEM \"/etc/passwd\" [<!ENTITY xxe SYSTEM \"/etc/passwd\">]>"
       "<p>&xxe;</p>",
       "]>\n\n&xxe;"},
  });
}

TEST(HtmlText, MalformedMarkupIsReadAsFarAsItMakesSense) {
  // Past the limit the innermost <div>s lose their tags; the first end tags
  // are theirs, so the last one still closes the outermost, before "c".
  std::string tooDeep;
  for (int i = 0; i < 300; ++i) tooDeep += "<div>";
  tooDeep += "a";
  // One end tag fewer than there are <div>s, so the outermost is still open at "b". If the end
  // tags of the dropped <div>s closed kept ones instead, nothing would be left for the last </div>
  // to close, and no line break would part "b" from "c".
  for (int i = 0; i < 299; ++i) tooDeep += "</div>";
  tooDeep += "b</div>c";
  expectTexts({
      {"elements nested too deep lose their tags, and only their own end tags", tooDeep, "a\nb\nc"},
      {"elements never closed", "<p>unclosed <b>bold <i>italic<p>next",
       "unclosed bold italic\n\nnext"},
      {"an inline end tag does not reach out of a paragraph", "<b>a<p>b</b>c</p>", "a\n\nbc"},
      {"end tags that close nothing", "</div></span>text</td></ul>", "text"},
      {"a tag that the mail ends inside", "text<a href=\"x", "text"},
      {"a \">\" within a quoted value does not end the tag", "<a title=\"a>b\">link</a>", "link"},
      {"bogus end tags, and a \"<\" that starts nothing", "a</ x>b</>c <3", "abc <3"},
      {"XHTML's empty tags", "a<br/>b<p/>c", "a\nb\n\nc"},
      {"what a mail puts after </html> or in a misplaced <head>",
       "<html><body><p>a</p></body></html><head><p>b</p></head><p>c</p>", "a\n\nb\n\nc"},
  });
}

// A mail's markup errors are no business of the station's log.
TEST(HtmlText, ParserErrorsAreNotPrinted) {
  // Empties the buffer first, or text written earlier could land in the capture and fail the test.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Redirecting descriptor 2 itself also catches output that bypasses the stderr stream. The copy
  // is what brings the real one back.
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  const std::string text =
      plainTextOfHtml("<p>a<foo:bar x=1 x=2><b><i></b></i></zzz><td>\xFF</tr>&#0;<p");
  // Pushes text still buffered into the capture before descriptor 2 is switched back; later it
  // would escape the check.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Checked only once standard error is restored, so that a failure cannot leave it redirected.
  EXPECT_EQ(text, "a\n\uFFFD");
  // The stream and the duplicated descriptor share one file offset, so any byte written through
  // descriptor 2 moves it from 0.
  EXPECT_EQ(std::ftell(capture), 0L) << "something was written to standard error";
  std::fclose(capture);
}

TEST(HtmlText, NothingTheDocumentNamesIsLoaded) {
  const std::string text = plainTextOfHtml(
      "<style>@import url(/etc/passwd);</style><link rel=stylesheet href=\"/etc/hostname\">"
      "<img src=\"/etc/hosts\" alt=\"x\">visible");
  // The image's alt text is not shown either, so the one word outside the tags is all that
  // remains.
  EXPECT_EQ(text, "visible");
}

// Entities replaced one at a time, or an element depth paid for with every
// element, once took seconds to minutes for a mail of a megabyte; how long
// such input takes now is bench/HtmlTextBench's to measure. Here: it is read
// whole and right.
TEST(HtmlText, HostileHtmlIsReadWholeAndRight) {
  std::string entities;
  // Each reference turns into a "<" that must stay text and not be read again as the start of a
  // tag.
  for (int i = 0; i < 400000; ++i) entities += "&lt;";
  EXPECT_EQ(plainTextOfHtml(entities), std::string(400000, '<'));

  std::string deep;
  // Leaves 200000 elements open at once, none of them ever closed.
  for (int i = 0; i < 100000; ++i) deep += "<div><b>";
  deep += "bottom";
  EXPECT_EQ(plainTextOfHtml(deep), "bottom");

  // The limit flattens the innermost tags only; the text in them stays.
  std::string nested = "<div>";
  for (int i = 0; i < 400; ++i) nested += "<span>";
  nested += "a";
  // These must be used up by the <span>s, kept or dropped, so that the <div> is closed by its own
  // end tag.
  for (int i = 0; i < 400; ++i) nested += "</span>";
  nested += "</div><p>b</p>";
  EXPECT_EQ(plainTextOfHtml(nested), "a\n\nb");
}

}  // namespace
}  // namespace trevasse::mailstore
