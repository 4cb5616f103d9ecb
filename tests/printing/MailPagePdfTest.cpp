// The mail page as the real line printer draws it: the PDF that would go to
// the print system, read back as text laid out the way it sits on the page.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QString>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/qtprint/QtLinePrinter.h"
#include "support/FakeFilePrinter.h"
#include "support/HandlerRig.h"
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

// The text of a PDF as a reader would copy it. The CJK fonts map some
// ideographs back to their look-alike radicals (日 to ⽇), which compatibility
// normalisation folds into the ideographs again.
std::string readableText(const std::filesystem::path& pdf) {
  return QString::fromStdString(layoutText(pdf))
      .normalized(QString::NormalizationForm_KC)
      .toStdString();
}

// Japanese, Chinese and Korean are printed with their own characters, from
// the fonts that Qt falls back on, not as empty boxes.
TEST_F(MailPagePdf, AJapaneseMailShowsItsCharacters) {
  const auto item = rig.mail();
  FakeMailItem& mail = *item;
  mail.subj = "請求書の送付について";
  mail.text_ =
      "山田様\nいつもお世話になっております。請求書を添付いたします。\n"
      "中文邮件 繁體中文 한국어 메일";
  mail.attachments_->add("請求書.pdf", "");

  rig.printMail(mail);

  ASSERT_EQ(files.jobs.size(), 1U);
  const std::filesystem::path pdf = work / "japanese.pdf";
  writeFile(pdf, files.jobs[0].bytes);
  const std::string text = readableText(pdf);
  for (const char* expected :
       {"請求書の送付について", "山田様", "いつもお世話になっております。請求書を添付いたします。",
        "中文邮件", "繁體中文", "한국어", "1°) 請求書.pdf"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
  // The glyphs come from a font that has them (not from a box in Arial).
  const std::string fonts =
      toolOutput(QStringLiteral("pdffonts"), {QString::fromStdString(pdf.string())});
  EXPECT_NE(fonts.find("CJK"), std::string::npos) << fonts;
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
