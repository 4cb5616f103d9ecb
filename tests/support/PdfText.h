#pragma once

// Reading a printed PDF back with the poppler tools (pdftotext, pdfinfo), so
// that a test can check what a page shows, not how it was drawn. A tool that
// fails fails the test.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace trevasse::testing {

// Standard output of a tool; fails the test when it does not succeed.
inline std::string toolOutput(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString()
                  << " failed: " << process.readAllStandardError().toStdString();
    return {};
  }
  return process.readAllStandardOutput().toStdString();
}

// How many pages the PDF has, or -1 when pdfinfo does not say.
inline int pdfPageCount(const std::filesystem::path& pdf) {
  const std::string info =
      toolOutput(QStringLiteral("pdfinfo"), {QString::fromStdString(pdf.string())});
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  }
  return -1;
}

// The text of a PDF laid out as it sits on the page.
inline std::string layoutText(const std::filesystem::path& pdf) {
  return toolOutput(QStringLiteral("pdftotext"),
                    {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                     QString::fromStdString(pdf.string()), QStringLiteral("-")});
}

// The lines of layout text that hold something, the page's left margin taken
// off and trailing blanks dropped.
inline std::vector<std::string> printedLines(const std::string& layout) {
  std::vector<std::string> lines;
  std::istringstream in(layout);
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of('\f'));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines.push_back(line);
  }
  std::size_t margin = std::string::npos;
  for (const std::string& line : lines) margin = std::min(margin, line.find_first_not_of(' '));
  for (std::string& line : lines) line.erase(0, margin);
  return lines;
}

}  // namespace trevasse::testing
