// The mail page as the real line printer draws it: the PDF that would go to
// the print system, read back as text laid out the way it sits on the page.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/qtprint/QtLinePrinter.h"
#include "support/HandlerRig.h"
#include "support/FakeFilePrinter.h"
#include "support/PdfText.h"

namespace trevasse::testing {
namespace {

using Texts = std::vector<std::string>;

std::string squeezed(const std::string& line) {
  return std::regex_replace(line, std::regex(" +"), " ");
}

class MailPagePdf : public ::testing::Test {
 protected:
  MailPagePdf() { std::filesystem::create_directory(scratch); }

  TempDir work;
  std::filesystem::path scratch = work / "scratch";
  FakeFilePrinter files;
  platform::QtLinePrinter printer{files, "Trevasse mail", scratch};
  HandlerRig rig{printer};
};

TEST_F(MailPagePdf, ReadsBackWithTheValuesInOneColumnAndTheNumberedAttachments) {
  const auto item = rig.mail();
  FakeMailItem& mail = *item;
  mail.attachments_->add("figures.xlsx", "");
  mail.attachments_->add("offer.doc", "");
  mail.attachments_->add("notes.txt", "");

  rig.printMail(mail);

  ASSERT_EQ(files.jobs.size(), 1U);
  EXPECT_EQ(files.jobs[0].title, "Trevasse mail");
  EXPECT_TRUE(mail.storedAsRead());
  const std::filesystem::path pdf = work / "mail-page.pdf";
  writeFile(pdf, files.jobs[0].bytes);
  // Set TREVASSE_KEEP_MAIL_PAGE to a file name to keep the page for a look.
  if (const char* keep = std::getenv("TREVASSE_KEEP_MAIL_PAGE");
      keep != nullptr && keep[0] != '\0') {
    writeFile(keep, files.jobs[0].bytes);
  }

  const Texts lines = printedLines(layoutText(pdf));
  Texts words;
  std::transform(lines.begin(), lines.end(), std::back_inserter(words), squeezed);
  EXPECT_EQ(words, (Texts{"Trevasse (v2.0.0)", "From : Ann Example", "Sent : 11/14/23 22:13:20",
                          "Subject : Quarterly figures", "Text :", "Dear all,",
                          "please find the figures attached.", "Regards, Ann", "Attachment(s) :",
                          "1°) figures.xlsx", "2°) offer.doc", "3°) notes.txt"}));

  // Each value sits on its label's line, and all three start in one column,
  // however long the label is.
  ASSERT_GE(lines.size(), 4U);
  const std::pair<std::string, std::string> fields[] = {{"From :", "Ann Example"},
                                                        {"Sent :", "11/14/23 22:13:20"},
                                                        {"Subject :", "Quarterly figures"}};
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.rfind(fields[i].first, 0), 0U) << line;
    columns.push_back(line.find(fields[i].second));
    EXPECT_NE(columns.back(), std::string::npos) << line;
    EXPECT_GT(columns.back(), std::string("Subject :").size())
        << "a gap after the longest label: " << line;
  }
  EXPECT_EQ(columns[0], columns[1]);
  EXPECT_EQ(columns[0], columns[2]);
}

// A mail of the size that once printed hundreds of sheets: a 130 KB subject,
// a body that is one 512 KB line, and 2000 attachments. Within the default
// limit the job has ten sheets, the subject three rows and a mark, and the
// body and the list end with the count of what was left out.
TEST_F(MailPagePdf, AHugeMailTakesTenSheetsAndSaysWhatWasLeftOut) {
  const auto item = rig.mail();
  FakeMailItem& mail = *item;
  mail.subj.clear();
  while (mail.subj.size() < 130 * 1024) mail.subj += "subject ";
  mail.text_.clear();
  while (mail.text_.size() < 512 * 1024) mail.text_ += "text of the body ";
  for (int i = 1; i <= 2000; ++i) mail.attachments_->add("scan-" + std::to_string(i) + ".pdf", "");

  rig.printMail(mail);

  ASSERT_EQ(files.jobs.size(), 1U);
  EXPECT_TRUE(mail.storedAsRead());
  const std::filesystem::path pdf = work / "huge.pdf";
  writeFile(pdf, files.jobs[0].bytes);
  EXPECT_EQ(pdfPageCount(pdf), 10);

  const Texts lines = printedLines(layoutText(pdf));
  Texts words;
  std::transform(lines.begin(), lines.end(), std::back_inserter(words), squeezed);
  ASSERT_GT(words.size(), 20U);
  const std::regex mark(" *\u2026 [0-9]{1,3}(,[0-9]{3})* more lines not printed");
  EXPECT_EQ(squeezed(words[3]).rfind("Subject : subject subject", 0), 0U) << words[3];
  EXPECT_TRUE(std::regex_match(words[6], mark)) << "below the subject's three rows: " << words[6];
  const auto heading = std::find(words.begin(), words.end(), "Attachment(s) :");
  ASSERT_NE(heading, words.end());
  EXPECT_TRUE(std::regex_match(*(heading - 1), mark)) << "the body's end: " << *(heading - 1);
  EXPECT_EQ(*(heading + 1), "1°) scan-1.pdf");
  EXPECT_TRUE(std::regex_match(words.back(), std::regex("\u2026 and 1,99[0-9] more attachments")))
      << words.back();
}

}  // namespace
}  // namespace trevasse::testing
