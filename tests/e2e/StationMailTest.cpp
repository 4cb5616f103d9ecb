// The mail printout through the whole station: a mail in a real Maildir,
// the page drawn by the Qt line printer, the job through a private scheduler,
// and the PDF that its cups-pdf queue made read back with pdftotext -layout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"

namespace trevasse::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Texts = std::vector<std::string>;

std::string squeezed(const std::string& line) {
  return std::regex_replace(line, std::regex(" +"), " ");
}

Texts squeezedLines(const Texts& lines) {
  Texts words;
  for (const std::string& line : lines) words.push_back(squeezed(line));
  return words;
}

// Prints one mail with a fresh station and gives the one PDF it became.
struct PrintedMail {
  std::filesystem::path pdf;
  Texts lines;  // the page's text lines, left margin taken off
};

PrintedMail printThrough(StationRig& rig, const std::string& message) {
  const std::string unique = rig.maildir().deliver(message);
  rig.start();
  tickUntilPrinted(rig);
  EXPECT_TRUE(rig.maildir().seen(unique));
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, IsEmpty());
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"Trevasse mail", 1}}));
  const std::vector<std::filesystem::path> pdfs = rig.printedPdfs();
  if (pdfs.size() != 1U) {
    ADD_FAILURE() << pdfs.size() << " PDFs";
    return {};
  }
  return {pdfs[0], printedLines(layoutText(pdfs[0]))};
}

PrintedMail printThrough(StationRig& rig, const IncomingMail& mail) {
  return printThrough(rig, internetForm(mail));
}

// The same page also when the mailer began the header with a line of
// blanks: the header after it is still the header, not text.
TEST(StationMail, APrintedMailReadsBackWithItsValuesInOneColumnAndItsAttachmentsNumbered) {
  struct Case {
    const char* what;
    std::string beforeHeader;
  };
  const Case cases[] = {{"as its mailer wrote it", ""},
                        {"after a first line of blanks", " \t\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StationRig rig({.allMail = true});
    IncomingMail mail = quarterlyFigures();
    mail.parts = {{"figures.xlsx", "application/octet-stream", "PK"},
                  {"offer.doc", "application/msword", "DOC"},
                  {"notes.txt", "text/plain", "Notes.\n"}};

    const PrintedMail printed = printThrough(rig, c.beforeHeader + internetForm(mail));

    EXPECT_EQ(rig.fields(), (Texts{"Ann Example", "Quarterly figures", "11/14/23 23:13:20",
                                   "11/14/23 22:13:20", "Mail"}));
    EXPECT_THAT(squeezedLines(printed.lines),
                ElementsAreArray({"Trevasse (v2.0.0)", "From : Ann Example",
                                  "Sent : 11/14/23 22:13:20", "Subject : Quarterly figures",
                                  "Text :", "Dear all,", "please find the figures attached.",
                                  "Regards, Ann", "Attachment(s) :", "1°) figures.xlsx",
                                  "2°) offer.doc", "3°) notes.txt"}));
    // Each value sits on its label's line, and all three start in one column
    // beyond the longest label.
    ASSERT_GE(printed.lines.size(), 4U);
    const std::pair<std::string, std::string> labelled[] = {{"From :", "Ann Example"},
                                                            {"Sent :", "11/14/23 22:13:20"},
                                                            {"Subject :", "Quarterly figures"}};
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string& line = printed.lines[i + 1];
      EXPECT_EQ(line.rfind(labelled[i].first, 0), 0U) << line;
      columns.push_back(line.find(labelled[i].second));
      EXPECT_GT(columns.back(), std::string("Subject :").size()) << line;
    }
    EXPECT_EQ(columns[0], columns[1]);
    EXPECT_EQ(columns[0], columns[2]);
  }
}

TEST(StationMail, TheAttachmentListAndTheBodyAreWholeWhateverTheirLength) {
  struct Case {
    const char* name{};
    int attachments{};
    int bodyLines{};
    Texts lastLines{};  // how the printed page ends
    bool severalPages{};
  };
  const Case cases[] = {
      {.name = "ten attachments",
       .attachments = 10,
       .bodyLines = 3,
       .lastLines = {"9°) file-09.txt", "10°) file-10.txt"},
       .severalPages = false},
      {.name = "no attachments",
       .attachments = 0,
       .bodyLines = 3,
       .lastLines = {"Body line 3 of 3", "Attachment(s) :"},
       .severalPages = false},
      {.name = "160 body lines",
       .attachments = 1,
       .bodyLines = 160,
       .lastLines = {"Body line 160 of 160", "Attachment(s) :", "1°) file-01.txt"},
       .severalPages = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationRig rig({.allMail = true});
    IncomingMail mail = quarterlyFigures();
    mail.text.clear();
    for (int line = 1; line <= c.bodyLines; ++line) {
      mail.text += (line > 1 ? "\n" : "") +
                   ("Body line " + std::to_string(line) + " of " + std::to_string(c.bodyLines));
    }
    for (int i = 1; i <= c.attachments; ++i) {
      const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
      mail.parts.push_back(
          {"file-" + number + ".txt", "text/plain", "Attachment " + number + "\n"});
    }

    const PrintedMail printed = printThrough(rig, mail);

    ASSERT_GE(printed.lines.size(), c.lastLines.size());
    EXPECT_EQ(Texts(printed.lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()),
                    printed.lines.end()),
              c.lastLines);
    // Every body line is there once, in its order, across the page breaks.
    Texts body;
    for (const std::string& line : printed.lines) {
      if (line.rfind("Body line ", 0) == 0) body.push_back(line);
    }
    ASSERT_EQ(body.size(), static_cast<std::size_t>(c.bodyLines));
    for (int line = 1; line <= c.bodyLines; ++line) {
      EXPECT_EQ(body[static_cast<std::size_t>(line - 1)],
                "Body line " + std::to_string(line) + " of " + std::to_string(c.bodyLines));
    }
    if (c.severalPages) {
      EXPECT_GT(pdfPageCount(printed.pdf), 1);
    } else {
      EXPECT_EQ(pdfPageCount(printed.pdf), 1);
    }
  }
}

// A file that is no mail (empty, or random bytes) is not printed as a page
// of empty fields and marked read: its read step fails for good, it stays
// unread for a person to look at, and the mail after it is printed.
TEST(StationMail, AFileThatIsNoMailStaysUnreadAndTheNextMailIsPrinted) {
  StationRig rig({.allMail = true});
  const std::string empty = rig.maildir().deliver("");
  const std::string random = rig.maildir().deliver(std::string("\x8f\x01\0\xff\x13 \x7f\x02", 9));
  const std::string mail = rig.maildir().deliver(internetForm(quarterlyFigures()));
  rig.start();
  rig.tick();
  EXPECT_NE(rig.status().find(": not a mail message: no header and no text"), std::string::npos)
      << rig.status();
  // The mail's page is followed to its end; once printed, a tick marks it read.
  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();

  EXPECT_FALSE(rig.maildir().seen(empty));
  EXPECT_FALSE(rig.maildir().seen(random));
  EXPECT_TRUE(rig.maildir().seen(mail));
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"Trevasse mail", 1}}));
  EXPECT_THAT(rig.boxes.shown, IsEmpty());
}

// A mail longer than the sheets a page may take: [Printout] MailPages=2
// makes a job of two sheets, its body cut with a count of the lines left
// out and the attachment list after it.
TEST(StationMail, ALongMailTakesTheSheetsThatMailPagesAllowsAndSaysWhatWasLeftOut) {
  StationRig rig({.allMail = true});
  const std::filesystem::path ini = rig.settingsFolder() / "Trevasse.ini";
  writeFile(ini, readFile(ini) + "[Printout]\nMailPages=2\n");
  IncomingMail mail = quarterlyFigures();
  mail.text.clear();
  for (int line = 1; line <= 3000; ++line) {
    mail.text += (line > 1 ? "\n" : "") + ("Body line " + std::to_string(line));
  }
  mail.parts = {{"figures.xlsx", "application/octet-stream", "PK"}};

  const PrintedMail printed = printThrough(rig, mail);

  EXPECT_EQ(pdfPageCount(printed.pdf), 2);
  ASSERT_GE(printed.lines.size(), 4U);
  const Texts end(printed.lines.end() - 3, printed.lines.end());
  EXPECT_TRUE(std::regex_match(end[0], std::regex("\u2026 2,[0-9]{3} more lines not printed")))
      << end[0];
  EXPECT_EQ(end[1], "Attachment(s) :");
  EXPECT_EQ(end[2], "1°) figures.xlsx");
}

// Mails that once ended the station at every start, with nothing behind
// them ever printed: a letter of a script that no font of Qt's covers (in
// the subject and the body), and a sender of 50,000 nested address groups.
// The first prints, the second stays unread with its reason, and the fax
// behind them prints once.
TEST(StationMail, MailsThatOnceCrashedTheStationLeaveItRunningAndTheFaxBehindThemPrints) {
  StationRig rig({.allMail = true});
  const std::string rareScripts = rig.maildir().deliver(
      "From: Ann Example <ann@example.com>\r\nTo: desk@example.com\r\n"
      "Subject: =?UTF-8?B?3pM=?=\r\nDate: Mon, 4 Jan 2027 09:00:00 +0100\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n"
      "Thaana \xde\x93, Syriac \xdc\x90, Sinhala \xe0\xb6\x9a, Khmer \xe1\x9e\x80\r\n");
  std::string groups;
  for (int level = 0; level < 50'000; ++level) groups += "a:";
  const std::string nested = rig.maildir().deliver(
      "From: " + groups + "b@c.d\r\nTo: desk@example.com\r\nSubject: Deep\r\n\r\nText\r\n");
  const std::string fax = rig.maildir().deliver(internetForm(faxMail(
      "Fax from +49 30 123456", {{"order.pdf", "application/pdf", pdfDocument({"Order"})}})));
  rig.start();
  tickUntilPrinted(rig);
  rig.tick();

  EXPECT_TRUE(rig.maildir().seen(rareScripts));
  EXPECT_FALSE(rig.maildir().seen(nested));
  EXPECT_TRUE(rig.maildir().seen(fax));
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"Trevasse mail", 1}, {"order.pdf", 1}}));
  EXPECT_THAT(rig.boxes.shown, IsEmpty());
  const Texts page = printedLines(layoutText(rig.printedPdfs()[0]));
  const std::string text = [&page] {
    std::string all;
    for (const std::string& line : page) all += line + "\n";
    return all;
  }();
  EXPECT_NE(text.find("Sinhala \xe0\xb6\x9a"), std::string::npos) << text;
  EXPECT_NE(text.find("Khmer \xe1\x9e\x80"), std::string::npos) << text;
}

}  // namespace
}  // namespace trevasse::e2e
