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

}  // namespace
}  // namespace trevasse::testing
