// A program that prints the lines it is given with the line printer and
// keeps the PDF: qtprint_page OUT.pdf [-u] LINE [[-u] LINE]... ("-u"
// underlines the line after it). A test runs it to print under a fontconfig
// of its own choosing, which a process reads once, before its first font,
// and so that a fault in drawing ends this program and not the test.

#include <stdio.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/FilePrinter.h"
#include "platform/qtprint/QtLinePrinter.h"

namespace {

// Keeps the one PDF it is handed under the name it was told.
class KeepingFilePrinter final : public trevasse::platform::FilePrinter {
 public:
  explicit KeepingFilePrinter(std::filesystem::path target) : target_(std::move(target)) {}

  trevasse::platform::PrintResult printFile(const std::filesystem::path& file,
                                            const std::string& title) override {
    std::error_code error;
    std::filesystem::copy_file(file, target_, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error)
      return {trevasse::base::Outcome::permanent("print: " + title + ": " + error.message())};
    return {.jobId = 1};
  }

 private:
  std::filesystem::path target_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    fprintf(stderr, "usage: qtprint_page OUT.pdf [-u] LINE [[-u] LINE]...\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication application(argc, argv);
  const std::filesystem::path out = arguments.front();
  KeepingFilePrinter files(out);
  trevasse::platform::QtLinePrinter printer(files, "Trevasse mail", out.parent_path());
  bool underline = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-u") {
      underline = true;
      continue;
    }
    printer.setFontUnderline(underline);
    printer.printLine(arguments[i]);
    underline = false;
  }
  const trevasse::platform::PrintResult result = printer.endDoc();
  if (!result.accepted()) {
    fprintf(stderr, "qtprint_page: %s\n", result.outcome.reason().c_str());
    return 1;
  }
  return 0;
}
