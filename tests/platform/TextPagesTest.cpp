// A sent text is printed line by line within its pages, in its own charset,
// and ends on the mark of the cut; the rest of a long file is only counted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/FileCalls.h"
#include "base/UniqueFd.h"
#include "platform/TextPages.h"
#include "support/FakeLinePrinter.h"

namespace trevasse::platform {
namespace {

using ::testing::ElementsAre;

// The file lives in memory and goes with its descriptor. Writing leaves the position at the end,
// yet the tests expect the text from its first byte.
base::UniqueFd textFile(const std::string& bytes) {
  base::UniqueFd fd(::memfd_create("text", MFD_CLOEXEC));
  // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
  EXPECT_TRUE(fd);
  EXPECT_FALSE(base::writeAll(fd.get(), bytes));
  return fd;
}

const std::vector<std::string> kFixedWidth = {"font Courier New", "size 10", "bold off",
                                              "underline off"};

// Checks that the four font settings came first and returns the operations after them, so the
// tests compare text alone.
std::vector<std::string> afterFont(const testing::FakeLinePrinter& printer) {
  const std::vector<std::string>& all = printer.operations();
  // With fewer than four operations, begin() + 4 would run past the end.
  if (all.size() < kFixedWidth.size()) {
    ADD_FAILURE() << "the font was not chosen before the text";
    return {};
  }
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4), kFixedWidth);
  return {all.begin() + 4, all.end()};
}

// The charset is chosen line by line. The bytes E7 and 80 are not valid UTF-8 and come out as ç
// and € of Windows-1252; a line mixing a valid ü with a stray FC stays UTF-8 and shows U+FFFD for
// the stray byte.
TEST(TextPages, EachLineIsPrintedInItsOwnCharsetWithoutItsLineEnd) {
  testing::FakeLinePrinter printer;
  // The literal is broken before the "e" because a hex escape would swallow it as another digit.
  const base::UniqueFd fd = textFile(
      "Gr\xC3\xBC\xC3\x9F"
      "e\r\nFran\xE7ois \x80 5\n\nJ\xC3\xBCrgen M\xFCller\nlast");
  const TextPrinted printed = printTextWithin(printer, fd.get(), 0);
  EXPECT_TRUE(printed.outcome.ok());
  EXPECT_EQ(printed.linesLeftOut, 0U);
  EXPECT_THAT(afterFont(printer),
              ElementsAre("printLine 'Grüße'", "printLine 'François € 5'", "printLine ''",
                          "printLine 'Jürgen M\uFFFDller'", "printLine 'last'"));
}

TEST(TextPages, AFullDocumentEndsOnTheCountOfTheLinesLeftOut) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t printed;  // the lines printed before the mark
    std::uint64_t left;
    const char* mark;  // the last line printed when something was left out
  };
  std::string twenty;
  for (int line = 1; line <= 20; ++line) twenty += "line " + std::to_string(line) + "\n";
  const std::vector<Case> cases = {
      {"twenty lines on two pages of four rows", twenty, 7, 13, "\u2026 13 more lines not printed"},
      {"the last line without a line end counts", twenty + "tail", 7, 14,
       "\u2026 14 more lines not printed"},
      {"one line left out", "1\n2\n3\n4\n5\n6\n7\n8\n", 7, 1, "\u2026 1 more line not printed"},
      {"what fits is not cut", "one\ntwo\nthree\n", 3, 0, ""},
  };
  for (const Case& c : cases) {
    testing::FakeLinePrinter printer;
    printer.rowsPerPage = 4;
    const base::UniqueFd fd = textFile(c.text);
    const TextPrinted printed = printTextWithin(printer, fd.get(), 2);
    EXPECT_TRUE(printed.outcome.ok()) << c.what;
    EXPECT_EQ(printed.linesLeftOut, c.left) << c.what;
    const std::vector<std::string> operations = afterFont(printer);
    const std::size_t marks = c.left > 0 ? 1 : 0;
    // Fatal, since front() and back() below need at least one operation.
    ASSERT_EQ(operations.size(), c.printed + marks) << c.what;
    const std::string first = c.text.substr(0, c.text.find('\n'));
    // The first line may wrap over 7 rows at most, which leaves the eighth for the mark.
    EXPECT_EQ(operations.front(), "printLine '" + first + "' within 7 rows") << c.what;
    if (c.left > 0) {
      EXPECT_EQ(operations.back(), std::string("printLine '") + c.mark + "'") << c.what;
    }
    EXPECT_LE(printer.rowsUsed(), 8U) << c.what;
  }
}

// 32 KB is 32,768 bytes and no multiple of the three bytes of a "€", so a cut exactly at the limit
// would split one.
TEST(TextPages, ALineWithoutBreaksComesInPiecesCutBetweenCharacters) {
  testing::FakeLinePrinter printer;
  std::string euros;
  for (int i = 0; i < 40000; ++i) euros += "\xE2\x82\xAC";  // 120,000 bytes of "€"
  const base::UniqueFd fd = textFile(euros);
  ASSERT_TRUE(printTextWithin(printer, fd.get(), 0).outcome.ok());
  std::string joined;
  for (const std::string& operation : afterFont(printer)) {
    ASSERT_EQ(operation.rfind("printLine '", 0), 0U);
    // Takes off the 11 characters of "printLine '" and the closing quote.
    const std::string piece = operation.substr(11, operation.size() - 12);
    EXPECT_LE(piece.size(), 32U * 1024);
    EXPECT_EQ(piece.find("\uFFFD"), std::string::npos) << "no character is split";
    joined += piece;
  }
  EXPECT_EQ(joined, euros);
}

// A shut-down during the layout ends it at the next line; what was laid out
// goes nowhere (the outcome is a failure for now, so it is done afresh).
TEST(TextPages, AStopEndsTheLayoutAtTheNextLine) {
  testing::FakeLinePrinter printer;
  const base::UniqueFd fd = textFile("one\ntwo\nthree\nfour\n");
  int asked = 0;
  // Answers no twice and yes the third time; asked once before each line, that lets two lines
  // through.
  const TextPrinted printed = printTextWithin(printer, fd.get(), 0, [&] { return ++asked > 2; });
  EXPECT_TRUE(printed.outcome.failed());
  EXPECT_FALSE(printed.outcome.permanent());
  EXPECT_EQ(printed.outcome.reason(), "the layout of the text was stopped");
  EXPECT_THAT(afterFont(printer), ElementsAre("printLine 'one'", "printLine 'two'"));
}

}  // namespace
}  // namespace trevasse::platform
