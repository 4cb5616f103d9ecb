// The [Printout] limits of Trevasse.ini keep what a sender chooses from
// holding up the printer: a locked PDF or one of too many pages is never
// sent, a job that runs past JobMinutes is cancelled and not printed again,
// an ordinary fax behind them prints all the same, and a text, however long,
// comes out as the station laid it out, within DocumentPages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/StationRig.h"
#include "support/PdfText.h"
#include "support/WaitFor.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;

TEST(PrintoutLimits, NoBombReachesThePrinterAndTheFaxBehindThemPrints) {
  StationRig rig;
  {
    // Appended, so the settings already in the file stay; the block closes the stream and so
    // writes it out before the station starts.
    std::ofstream ini(rig.settingsFolder() / "Trevasse.ini", std::ios::app);
    ini << "\n[Printout]\nDocumentPages=2\nJobMinutes=1\n";
  }
  // The first job keeps the printer busy far beyond its minute.
  const std::filesystem::path plan = rig.cups().addTestQueue("Desk");
  // The temporary stream is closed at the end of this statement. One step means that only the
  // first job sleeps: 600 s against a limit of 60 s.
  std::ofstream(plan) << "sleep 600\n";

  // Returns the name of the delivered message, by which seen() is asked later.
  auto fax = [&](const std::string& subject, const std::string& name, const std::string& pdf) {
    return rig.maildir().deliver(internetForm(faxMail(subject, {{name, "application/pdf", pdf}})));
  };
  // Delivered first so that it becomes job 1 and takes the plan's only step; the log line checked
  // at the end names that number.
  const std::string slow = fax("Slow", "slow.pdf", pdfDocument({"Slow"}));
  // 2 MB that the print filters would spend minutes on, and a ream of paper.
  const std::string tooLong =
      fax("Too long", "long.pdf", pdfDocument(std::vector<std::string>(20000, "Page")));
  // Has the header of a PDF but nothing behind it, so it fails on opening, not on its page count.
  const std::string damaged = fax("Damaged", "damaged.pdf", "%PDF-1.4\nno objects at all\n");
  const std::string ordinary = fax("Ordinary", "ordinary.pdf", pdfDocument({"Ordinary"}));

  ::testing::internal::CaptureStderr();
  rig.start();
  rig.tick();
  // One tick is enough to pass over both refused documents and still hand over the fax behind
  // them.
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"ordinary.pdf", 1}, {"slow.pdf", 1}}));
  // False as long as no job has that title, so the wait cannot end before the slow job exists.
  const auto slowJobEnded = [&] {
    for (const auto& job : rig.cups().jobs()) {
      if (job.title == "slow.pdf") return job.state == IPP_JSTATE_CANCELED;
    }
    return false;
  };
  testing::waitFor(
      [&] {
        rig.tick();
        // Both are needed: the ordinary fax shares the queue with the slow job and is read only
        // once its own job has completed. The 240 s leave room beyond the one-minute limit.
        return rig.maildir().seen(ordinary) && slowJobEnded();
      },
      "the slow job to be cancelled and the ordinary fax to print", std::chrono::seconds(240));
  // Two more ticks give a wrongly repeated job the chance to appear before the titles are counted
  // again.
  rig.tick();
  rig.tick();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"ordinary.pdf", 1}, {"slow.pdf", 1}}))
      << "nothing is printed again";
  // The slow fax is among them: a job cancelled at its time limit leaves the fax unread, whereas
  // one cancelled by a person counts as handled.
  for (const std::string& refused : {slow, tooLong, damaged}) {
    EXPECT_FALSE(rig.maildir().seen(refused)) << refused;
  }
  // Each line names the fax it is about.
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Too long\": long.pdf: has 20000 "
                             "pages, more than the 2 a document may have"));
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Damaged\": damaged.pdf: the PDF "
                             "cannot be opened"));
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Slow\": slow.pdf: job 1 on Desk "
                             "was cancelled at its time limit: it ran longer than its limit of 1 "
                             "minute"));
}

TEST(PrintoutLimits, ATextIsLaidOutWithinDocumentPagesAndTheFaxBehindItPrintsAtTheSameTick) {
  StationRig rig;
  {
    std::ofstream ini(rig.settingsFolder() / "Trevasse.ini", std::ios::app);
    ini << "\n[Printout]\nDocumentPages=3\n";
  }
  // 60 MiB of numbered lines: the print filters would make some 18,000 pages of it.
  constexpr std::size_t kLines = 60 * 1024 * 1024 / 64;
  std::string big;
  // 983,040 lines of 64 bytes make 62,914,560 bytes; reserving them at once spares copying the
  // growing string.
  big.reserve(kLines * 64);
  for (std::size_t line = 1; line <= kLines; ++line) {
    std::string text = "Line " + std::to_string(line) + " of the long text ";
    text.resize(63, '.');
    big += text + "\n";
  }
  auto fax = [&](const std::string& subject, std::vector<testing::IncomingPart> parts) {
    return rig.maildir().deliver(internetForm(faxMail(subject, std::move(parts))));
  };
  const std::string longText = fax("Long text", {{"long.txt", "text/plain", big}});
  big.clear();
  // clear() alone keeps the capacity; this asks for the 60 MiB back, as the message has already
  // been delivered.
  big.shrink_to_fit();
  const std::string note =
      fax("Note", {{"note.txt", "text/plain", "Grüße aus Köln\n\tOrder 17: 3 × A4 paper\n"}});
  // These bytes are not valid UTF-8. 0x80, 0x93 and 0x94 are the euro sign and curly quotes in
  // Windows-1252 but control codes in Latin-1. The literal is split after \x93 because the "b" of
  // "bitte" would otherwise be read as another hex digit.
  const std::string latin1 = fax("Latin-1", {{"latin1.txt", "text/plain",
                                              "Fran\xE7ois: 5 \x80, \x93"
                                              "bitte\x94\n"}});
  const std::string ordinary =
      fax("Ordinary", {{"ordinary.pdf", "application/pdf", pdfDocument({"Ordinary"})}});

  ::testing::internal::CaptureStderr();
  rig.start();
  rig.tick();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // All four after a single tick: laying out the long text does not put off the faxes behind it.
  EXPECT_EQ(rig.jobTitles(),
            (std::map<std::string, int>{
                {"latin1.txt", 1}, {"long.txt", 1}, {"note.txt", 1}, {"ordinary.pdf", 1}}));
  std::map<std::string, std::filesystem::path> printed;
  const std::vector<std::filesystem::path> pdfs = rig.printedPdfs();
  const auto jobs = rig.cups().jobs();
  // Pairs jobs and PDFs by position, which relies on both lists having the same order; the double
  // bound covers lists of unequal length. A title left out yields an empty path in the lookups
  // below.
  for (std::size_t i = 0; i < jobs.size() && i < pdfs.size(); ++i) printed[jobs[i].title] = pdfs[i];

  // Exactly the limit set above: the text is cut to fit, where a PDF with too many pages is
  // refused whole.
  EXPECT_EQ(testing::pdfPageCount(printed["long.txt"]), 3);
  const std::vector<std::string> lines =
      testing::printedLines(testing::layoutText(printed["long.txt"]));
  // Stops the test here, as front() and back() need at least one line.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("Line 1 of the long text"));
  // The last printed line tells the reader that text is missing; the pattern leaves the number
  // open, since it depends on how many lines fit on three pages.
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("… [0-9,]+ more lines not printed"));
  EXPECT_THAT(log, HasSubstr("long.txt: laid out within 3 pages (DocumentPages in [Printout])"));
  EXPECT_THAT(log, HasSubstr("long.txt: job"));
  EXPECT_THAT(log, HasSubstr("(application/pdf)"));

  // The leading tab comes out as eight spaces, and the umlauts and the multiplication sign survive
  // the layout.
  EXPECT_EQ(testing::printedLines(testing::layoutText(printed["note.txt"])),
            (std::vector<std::string>{"Grüße aus Köln", "        Order 17: 3 × A4 paper"}));
  // 0xE7 becomes "ç", 0x80 "€", and 0x93 and 0x94 the quotes around "bitte".
  EXPECT_EQ(testing::printedLines(testing::layoutText(printed["latin1.txt"])),
            (std::vector<std::string>{"François: 5 €, “bitte”"}));
  EXPECT_EQ(testing::pdfPageCount(printed["ordinary.pdf"]), 1);

  // The single tick above only handed the jobs over; further ticks are needed to follow them to
  // completion and mark the faxes read.
  testing::waitFor(
      [&] {
        rig.tick();
        return rig.maildir().seen(longText) && rig.maildir().seen(note) &&
               rig.maildir().seen(latin1) && rig.maildir().seen(ordinary);
      },
      "the four faxes to be read", kLongWait);
}

}  // namespace
}  // namespace trevasse::e2e
