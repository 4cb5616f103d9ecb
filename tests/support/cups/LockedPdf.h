#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"
#include "support/cups/RunProgram.h"

namespace trevasse::testing {

// A PDF that opens only with a password, made by Ghostscript: the station
// refuses it for good, and nothing reaches the printer.
inline std::string passwordPdf() {
  const TempDir dir;
  const std::filesystem::path ps = dir / "page.ps";
  const std::filesystem::path pdf = dir / "locked.pdf";
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                       "72 700 moveto (Locked) show showpage\n";
  const ProgramResult made = runProgram(
      {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOwnerPassword=owner",
       "-sUserPassword=secret", "-sOutputFile=" + pdf.string(), ps.string()});
  if (made.status != 0) throw std::runtime_error("gs failed: " + made.output);
  return readFile(pdf);
}

}  // namespace trevasse::testing
