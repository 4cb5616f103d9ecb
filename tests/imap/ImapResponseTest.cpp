/*
 * Checks how server bytes become Response values, both through parseResponse() on one complete
 * response and through ResponseReader on a stream fed in pieces. The results of both are flattened
 * by summary() into one line, which the tests compare with an expected string, so a field that
 * turns up unasked shows as a mismatch. Input that must be refused is judged by the ProtocolError
 * it raises, mostly by a part of its text. The reader tests feed bytes, drain next() until it has
 * nothing more, and also set limits that stop a literal at its announcement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "mailstore/imap/ImapResponse.h"

namespace trevasse::mailstore::imap {
namespace {

// One line per response, naming only what came, so that a table row shows
// the whole result of parsing its bytes.
std::string summary(const Response& r) {
  std::ostringstream out;
  // Writes a space, the name, an equals sign and the items joined by commas. An empty name leaves
  // " =", which is why a code's items read as "[CAPABILITY =IMAP4rev1,SASL-IR" in the expected
  // strings.
  auto list = [&out](const char* name, const std::vector<std::string>& items) {
    out << ' ' << name << '=';
    for (std::size_t i = 0; i < items.size(); ++i) out << (i ? "," : "") << items[i];
  };
  // Indexed by the numeric value of the response's condition, so the order here must match the
  // order of the enumerators. Value 0 prints as an empty string.
  const char* conditions[] = {"", "OK", "NO", "BAD", "PREAUTH", "BYE"};
  // None of the switches has a default: a kind or data value without a case adds nothing to the
  // line, and a row expecting it would then fail on the comparison. Untagged data without a case
  // of its own leaves just the asterisk.
  switch (r.kind) {
    case ResponseKind::Continuation:
      out << "+";
      break;
    case ResponseKind::Tagged:
      out << r.tag << ' ' << conditions[static_cast<int>(r.condition)];
      break;
    case ResponseKind::Untagged:
      out << '*';
      switch (r.data) {
        case UntaggedData::Status:
          out << ' ' << conditions[static_cast<int>(r.condition)];
          break;
        case UntaggedData::Capability:
          list("CAPABILITY", r.atoms);
          break;
        case UntaggedData::Enabled:
          list("ENABLED", r.atoms);
          break;
        case UntaggedData::Flags:
          list("FLAGS", r.atoms);
          break;
        case UntaggedData::Exists:
          out << ' ' << r.number << " EXISTS";
          break;
        case UntaggedData::Recent:
          out << ' ' << r.number << " RECENT";
          break;
        case UntaggedData::Expunge:
          out << ' ' << r.number << " EXPUNGE";
          break;
        case UntaggedData::Search:
          out << " SEARCH";
          for (std::uint32_t uid : r.uids) out << ' ' << uid;
          // The mod-sequence is optional and printed only when present, so "* SEARCH 2 5" and the
          // same search with MODSEQ give different lines.
          if (r.modSeq) out << " modseq=" << *r.modSeq;
          break;
        // The braces give the reference its own scope; without them the next case label would jump
        // over its initialization, which does not compile. The items print in this fixed order
        // whatever order the server sent: "BODY[] NIL UID 9" comes out as "uid=9 body=NIL".
        case UntaggedData::Fetch: {
          const FetchData& f = r.fetch;
          out << ' ' << f.sequence << " FETCH";
          if (f.uid) out << " uid=" << *f.uid;
          if (f.flags) list("flags", *f.flags);
          // Printed as seconds since the epoch, so the zone must already have been applied:
          // 01:30:00 +0130 on 1 January 2000 is midnight UTC and gives 946684800.
          if (f.internalDate) {
            out << " date="
                << std::chrono::duration_cast<std::chrono::seconds>(
                       f.internalDate->time_since_epoch())
                       .count();
          }
          if (f.size) out << " size=" << *f.size;
          if (f.modSeq) out << " modseq=" << *f.modSeq;
          // Two fields tell three states apart: no body item prints nothing, a NIL body prints
          // "NIL", and an empty literal prints "[]". The brackets also make leading or trailing
          // line ends of the body count in the comparison.
          if (f.hasBody) out << " body=" << (f.body ? "[" + *f.body + "]" : std::string("NIL"));
          break;
        }
        case UntaggedData::None:
          break;
      }
  }
  // A response code is recognised by its name, and its number and items are added only if there
  // are some. An empty list leaves no trace: "PERMANENTFLAGS ()" gives "[PERMANENTFLAGS]", and an
  // unknown code shows its name without its arguments.
  if (!r.code.name.empty()) {
    out << " [" << r.code.name;
    if (r.code.number) out << ' ' << *r.code.number;
    if (!r.code.items.empty()) list("", r.code.items);
    out << ']';
  }
  if (!r.text.empty()) out << " \"" << r.text << '"';
  return out.str();
}

// One row of the table. Exactly one of summary and error must be set: summary decides which branch
// the test takes, and with both null the error branch would search for a null pointer. The view
// must point at bytes that outlive the test, as string literals do; one built from a literal ends
// at the first NUL.
struct ParseCase {
  const char* name;
  std::string_view bytes;
  const char* summary = nullptr;  // the result, or
  const char* error = nullptr;    // a part of the ProtocolError's text
};

// Lets GoogleTest print a row by its name where it shows the parameter. It has to stay in the
// namespace of ParseCase to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

class ParsesResponse : public ::testing::TestWithParam<ParseCase> {};

// A row with a summary must parse to exactly that line; a row with an error must throw a
// ProtocolError whose text contains the given part. An exception of another type is not caught
// here and fails the test.
TEST_P(ParsesResponse, IntoValuesOrAnErrorQuotingTheServer) {
  const ParseCase& c = GetParam();
  if (c.summary != nullptr) {
    EXPECT_EQ(summary(parseResponse(c.bytes)), c.summary);
  } else {
    try {
      Response r = parseResponse(c.bytes);
      // Reached only if the bytes were accepted; the summary in the message shows what the parser
      // made of them.
      FAIL() << "parsed as " << summary(r);
    } catch (const ProtocolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

// Several rows sit on an edge. The UID 4294967296 is 2^32, one more than 32 bits hold, while the
// HIGHESTMODSEQ row needs more than 32 bits and must pass. In FetchBodyLiteral the 8 bytes are A,
// CRLF, CRLF, B, CRLF, so the closing parenthesis after them belongs to the list and not to the
// body. FetchSkipsItemsNotAskedFor puts a literal, nested lists and quoted strings before the UID,
// which is found only if each was skipped at its right length.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParsesResponse,
    ::testing::Values(
        ParseCase{
            .name = "Greeting",
            .bytes = "* OK [CAPABILITY IMAP4rev1 SASL-IR STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
            .summary =
                "* OK [CAPABILITY =IMAP4rev1,SASL-IR,STARTTLS,AUTH=PLAIN] \"Dovecot ready.\""},
        ParseCase{.name = "PreauthAndBye",
                  .bytes = "* PREAUTH ready\r\n",
                  .summary = "* PREAUTH \"ready\""},
        ParseCase{.name = "ByeWithAlert",
                  .bytes = "* BYE [ALERT] Server shutting down\r\n",
                  .summary = "* BYE [ALERT] \"Server shutting down\""},
        ParseCase{
            .name = "PermanentFlags",
            .bytes = "* OK [PERMANENTFLAGS (\\Answered \\Seen $Fax \\*)] Flags permitted.\r\n",
            .summary = "* OK [PERMANENTFLAGS =\\Answered,\\Seen,$Fax,\\*] \"Flags permitted.\""},
        ParseCase{.name = "NoPermanentFlags",
                  .bytes = "* OK [PERMANENTFLAGS ()] No flags kept.\r\n",
                  .summary = "* OK [PERMANENTFLAGS] \"No flags kept.\""},
        ParseCase{.name = "UidValidity",
                  .bytes = "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
                  .summary = "* OK [UIDVALIDITY 3857529045] \"UIDs valid\""},
        ParseCase{.name = "HighestModSeqBeyond32Bits",
                  .bytes = "* OK [HIGHESTMODSEQ 90060115205545359] Highest\r\n",
                  .summary = "* OK [HIGHESTMODSEQ 90060115205545359] \"Highest\""},
        ParseCase{.name = "UnknownCodeWithText",
                  .bytes = "a1 OK [X-SOMETHING some thing] done\r\n",
                  .summary = "a1 OK [X-SOMETHING] \"done\""},
        ParseCase{.name = "TaggedWithoutText",
                  .bytes = "T7 OK [READ-WRITE]\r\n",
                  .summary = "T7 OK [READ-WRITE]"},
        ParseCase{.name = "TaggedNo",
                  .bytes = "T2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
                  .summary = "T2 NO [AUTHENTICATIONFAILED] \"Authentication failed.\""},
        ParseCase{.name = "Continuation", .bytes = "+ \r\n", .summary = "+"},
        ParseCase{.name = "Capability",
                  .bytes = "* CAPABILITY IMAP4rev1 CONDSTORE LITERAL+\r\n",
                  .summary = "* CAPABILITY=IMAP4rev1,CONDSTORE,LITERAL+"},
        ParseCase{
            .name = "ExistsRecentExpunge", .bytes = "* 23 EXISTS\r\n", .summary = "* 23 EXISTS"},
        ParseCase{.name = "Expunge", .bytes = "* 4 EXPUNGE\r\n", .summary = "* 4 EXPUNGE"},
        ParseCase{.name = "SearchEmpty", .bytes = "* SEARCH\r\n", .summary = "* SEARCH"},
        ParseCase{
            .name = "SearchUids", .bytes = "* SEARCH 2 84 882\r\n", .summary = "* SEARCH 2 84 882"},
        ParseCase{.name = "SearchModSeq",
                  .bytes = "* SEARCH 2 5 (MODSEQ 917162500)\r\n",
                  .summary = "* SEARCH 2 5 modseq=917162500"},
        ParseCase{.name = "FetchListing",
                  .bytes = "* 12 FETCH (UID 5 FLAGS (\\Seen \\Recent) RFC822.SIZE 18 "
                           "INTERNALDATE \"14-Nov-2023 22:13:20 +0000\")\r\n",
                  .summary = "* 12 FETCH uid=5 flags=\\Seen,\\Recent date=1700000000 size=18"},
        ParseCase{.name = "FetchDateWithZoneAndBlankDay",
                  .bytes = "* 1 FETCH (INTERNALDATE \" 1-Jan-2000 01:30:00 +0130\")\r\n",
                  .summary = "* 1 FETCH date=946684800"},
        ParseCase{.name = "FetchBodyLiteral",
                  .bytes = "* 3 FETCH (UID 9 BODY[] {8}\r\nA\r\n\r\nB\r\n)\r\n",
                  .summary = "* 3 FETCH uid=9 body=[A\r\n\r\nB\r\n]"},
        ParseCase{.name = "FetchBodyQuotedAndNil",
                  .bytes = "* 3 FETCH (BODY[] NIL UID 9)\r\n",
                  .summary = "* 3 FETCH uid=9 body=NIL"},
        ParseCase{.name = "FetchModSeq",
                  .bytes = "* 1 FETCH (UID 1 MODSEQ (3))\r\n",
                  .summary = "* 1 FETCH uid=1 modseq=3"},
        ParseCase{.name = "FetchSkipsItemsNotAskedFor",
                  .bytes = "* 1 FETCH (X-GM-LABELS (\\Inbox \"a b\") BODY[HEADER.FIELDS (FROM)] "
                           "{2}\r\nab ENVELOPE (NIL (\"x\" NIL)) UID 4)\r\n",
                  .summary = "* 1 FETCH uid=4"},
        ParseCase{.name = "FlagsList",
                  .bytes = "* FLAGS (\\Answered \\Seen)\r\n",
                  .summary = "* FLAGS=\\Answered,\\Seen"},
        // The crafted greeting that crashed the old client before TLS.
        ParseCase{.name = "BrokenPermanentFlagsGreeting",
                  .bytes = "* OK [PERMANENTFLAGS (] x\r\n",
                  .error = "expected a word: \"* OK [PERMANENTFLAGS (] x\\r\\n\""},
        ParseCase{
            .name = "UnclosedCode", .bytes = "* OK [ALERT text\r\n", .error = "without its ']'"},
        ParseCase{
            .name = "UnknownUntagged", .bytes = "* 3 FROBNICATE\r\n", .error = "does not know"},
        ParseCase{.name = "ZeroMessageNumber", .bytes = "* 0 FETCH (UID 1)\r\n", .error = "a zero"},
        ParseCase{
            .name = "UidTooLarge", .bytes = "* 1 FETCH (UID 4294967296)\r\n", .error = "too large"},
        ParseCase{.name = "NumberOverflow",
                  .bytes = "* 1 FETCH (RFC822.SIZE 99999999999999999999999)\r\n",
                  .error = "too large"},
        ParseCase{.name = "BadDate",
                  .bytes = "* 1 FETCH (INTERNALDATE \"31-Feb-2023 10:00:00 +0000\")\r\n",
                  .error = "a bad date"},
        // Found by fuzzing: the year 4000 overflowed the clock.
        ParseCase{.name = "DateBeyondTheClock",
                  .bytes = "* 1 FETCH (INTERNALDATE \" 1-Jan-4000 01:30:00 -0130\")\r\n",
                  .error = "a bad date"},
        ParseCase{.name = "LiteralLongerThanResponse",
                  .bytes = "* 1 FETCH (BODY[] {50}\r\nshort)\r\n",
                  .error = "longer than the response"},
        ParseCase{
            .name = "TaggedOddCondition", .bytes = "T1 PREAUTH hi\r\n", .error = "neither OK"},
        ParseCase{.name = "ControlCharactersAreEscapedInTheQuote",
                  .bytes = "* 1 FETCH (FLAGS (\x1b[31m))\r\n",
                  .error = "(\\x1B[31m)"},
        ParseCase{.name = "NestingTooDeep",
                  .bytes = "* 1 FETCH (X ((((((((((((1)))))))))))))\r\n",
                  .error = "nested too deep"},
        ParseCase{.name = "TrailingGarbage", .bytes = "* 3 EXISTS now\r\n", .error = "at the end"}),
    [](const ::testing::TestParamInfo<ParseCase>& tested) {
      // The name becomes the last part of the test's full name. GoogleTest demands that it be
      // unique within the suite and made of letters, digits and underscores, so a new row must not
      // use spaces or dashes.
      return std::string(tested.param.name);
    });

// Feeds the bytes in pieces of the given size and returns the summaries in order of arrival. The
// chunk must not be zero, or the loop would never advance.
std::vector<std::string> readAll(ResponseReader& reader, std::string_view bytes,
                                 std::size_t chunk) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The last piece may be shorter, as substr() stops at the end. After each piece the reader is
    // drained in a loop, since one piece can complete several responses, or none.
    reader.feed(bytes.substr(at, chunk));
    while (std::optional<Response> r = reader.next()) out.push_back(summary(*r));
  }
  return out;
}

TEST(ResponseReader, FramesTheSameWhateverPiecesTheBytesArriveIn) {
  // The first literal is 12 bytes: "Line", CRLF, "{3}", CRLF and "X" make 4 + 2 + 3 + 2 + 1. Its
  // "{3}" at a line's end looks like an announcement but is content, so a reader that looks for
  // announcements inside a literal would frame this wrongly. The second literal is empty, and its
  // response goes on at once.
  const std::string stream =
      "* 2 EXISTS\r\n* 1 FETCH (UID 7 BODY[] {12}\r\nLine\r\n{3}\r\nX)\r\n"
      "* 2 FETCH (UID 8 BODY[] {0}\r\n)\r\nT1 OK done\r\n";
  const std::vector<std::string> expected = {"* 2 EXISTS",
                                             "* 1 FETCH uid=7 body=[Line\r\n{3}\r\nX]",
                                             "* 2 FETCH uid=8 body=[]", "T1 OK \"done\""};
  // One byte at a time splits every CRLF and every announcement, five bytes cut at changing
  // places, and the whole stream brings all four responses in one feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ResponseReader reader;
    EXPECT_EQ(readAll(reader, stream, chunk), expected);
    // The stream ends with a complete response, so bytes still held would mean that the framing
    // lost count.
    EXPECT_FALSE(reader.holdsBytes());
  }
}

// Input that a reader with low limits must refuse, and a part of the error it must give. The bytes
// are an owning string because one row is put together at run time.
struct CapCase {
  const char* name;
  std::string bytes;
  const char* error;
};

TEST(ResponseReader, RefusesWhatExceedsACapBeforeBufferingIt) {
  // Limits small enough for short inputs to pass them: the endless line has 205 bytes and no line
  // end, against 100 allowed, and the third announcement goes beyond the two literals allowed.
  ImapLimits limits;
  limits.maxLineBytes = 100;
  limits.maxLiteralBytes = 1000;
  limits.maxLiteralsPerResponse = 2;
  // The two oversized numbers take different paths: 4294967295 can be read and is compared with
  // the limit, while the 23 digits of the other fit no 64-bit integer and are reported as endless,
  // without a size.
  const CapCase cases[] = {
      // Only the announcement is fed: the refusal needs none of the literal.
      {.name = "HugeLiteral",
       .bytes = "* 1 FETCH (UID 1 BODY[] {4294967295}\r\n",
       .error = "a literal of 4294967295 bytes, more than the limit of 1000"},
      {.name = "EndlessLiteral",
       .bytes = "* 1 FETCH (BODY[] {99999999999999999999999}\r\n",
       .error = "an endless literal"},
      {.name = "EndlessLine", .bytes = "* OK " + std::string(200, 'x'), .error = "longer than 100"},
      {.name = "BareLineFeed", .bytes = "* OK fine\n", .error = "does not end in CRLF"},
      {.name = "TooManyLiterals",
       .bytes = "* 1 FETCH (A {1}\r\nx B {1}\r\ny C {1}\r\n",
       .error = "more than 2 literals"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each row, so that nothing of a refused response carries over into the
    // next.
    ResponseReader reader(limits);
    try {
      reader.feed(c.bytes);
      // Drains whatever was framed. The refusal counts whether feed() or next() throws it, as both
      // are inside the try block.
      while (reader.next()) {
      }
      // FAIL() returns from the test, so the rows after an accepted one are not run.
      FAIL() << "accepted";
    } catch (const ProtocolError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

TEST(ResponseReader, TheLiteralLimitCanBeLoweredForOneCommand) {
  ResponseReader reader;
  reader.setLiteralLimit(10);
  // The limit is inclusive: 11 bytes against 10 are refused on the announcement alone, while the
  // second reader takes a literal of exactly 10 and yields its response.
  EXPECT_THROW(reader.feed("* 1 FETCH (BODY[] {11}\r\n"), ProtocolError);
  ResponseReader other;
  other.setLiteralLimit(10);
  other.feed("* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n");
  ASSERT_TRUE(other.next().has_value());
}

// What a literal's announcement meets once the caller expects a size: a
// literal beyond it is refused with its size, one beyond the limit stays a
// plain refusal, and a limit set without an expected size ends the bound.
TEST(ResponseReader, ALiteralBeyondTheExpectedSizeIsRefusedWithItsSize) {
  // The outcome is "taken", "refused", or "beyond: " with the announced size and the start of the
  // error text. An expected size of nullopt leaves only the limit in force.
  struct Case {
    const char* name;
    std::optional<std::size_t> expected;
    const char* announcement;
    const char* outcome;
  };
  // The limit is 100 in each row. 11 bytes pass it but exceed the 10 expected, so the error
  // carries the size; 101 exceed both, and the limit's plain refusal wins. With nothing expected,
  // exactly 100 are still taken.
  const Case cases[] = {
      {"AtTheExpectedSize", 10, "{10}", "taken"},
      {"OneByteBeyond", 10, "{11}",
       "beyond: 11: the server announces a literal of 11 bytes, "
       "more than the 10 expected"},
      {"BeyondTheLimitToo", 10, "{101}", "refused"},
      {"NothingExpected", std::nullopt, "{100}", "taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader;
    // Each setting replaces the one before, the expected size with it.
    reader.setLiteralLimit(5, 5);
    // Had either 5 of the earlier call stayed in force, the announcements of 10 and of 100 bytes
    // could not be taken.
    reader.setLiteralLimit(100, c.expected);
    std::string outcome = "taken";
    try {
      // Just the announcement is fed, so "taken" means that it raised no error, not that a
      // response was completed.
      reader.feed(std::string("* 1 FETCH (BODY[] ") + c.announcement + "\r\n");
    } catch (const LiteralBeyondExpected& error) {
      // Handlers are tried in order, so this one stays above the one for ProtocolError to keep the
      // announced size. The text is cut at its first colon, which leaves the sentence about the
      // sizes for the comparison; without a colon the whole text would be kept.
      const std::string text = error.what();
      outcome =
          "beyond: " + std::to_string(error.announced()) + ": " + text.substr(0, text.find(':'));
    } catch (const ProtocolError&) {
      outcome = "refused";
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
