// The [Printout] limits of Trevasse.ini keep what a sender chooses from
// holding up the printer: a locked PDF or one of too many pages is never
// sent, a job that runs past JobMinutes is cancelled and not printed again,
// and an ordinary fax behind them prints all the same.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/StationRig.h"
#include "support/WaitFor.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;

TEST(PrintoutLimits, NoBombReachesThePrinterAndTheFaxBehindThemPrints) {
  StationRig rig;
  {
    std::ofstream ini(rig.settingsFolder() / "Trevasse.ini", std::ios::app);
    ini << "\n[Printout]\nDocumentPages=2\nJobMinutes=1\n";
  }
  // The first job keeps the printer busy far beyond its minute.
  const std::filesystem::path plan = rig.cups().addTestQueue("Desk");
  std::ofstream(plan) << "sleep 600\n";

  auto fax = [&](const std::string& subject, const std::string& name, const std::string& pdf) {
    return rig.maildir().deliver(internetForm(faxMail(subject, {{name, "application/pdf", pdf}})));
  };
  const std::string slow = fax("Slow", "slow.pdf", pdfDocument({"Slow"}));
  const std::string tooLong =
      fax("Too long", "long.pdf", pdfDocument({"Page 1", "Page 2", "Page 3"}));
  const std::string damaged = fax("Damaged", "damaged.pdf", "%PDF-1.4\nno objects at all\n");
  const std::string ordinary = fax("Ordinary", "ordinary.pdf", pdfDocument({"Ordinary"}));

  ::testing::internal::CaptureStderr();
  rig.start();
  rig.tick();
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"ordinary.pdf", 1}, {"slow.pdf", 1}}));
  const auto slowJobEnded = [&] {
    for (const auto& job : rig.cups().jobs()) {
      if (job.title == "slow.pdf") return job.state == IPP_JSTATE_CANCELED;
    }
    return false;
  };
  testing::waitFor(
      [&] {
        rig.tick();
        return rig.maildir().seen(ordinary) && slowJobEnded();
      },
      "the slow job to be cancelled and the ordinary fax to print", std::chrono::seconds(240));
  rig.tick();
  rig.tick();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"ordinary.pdf", 1}, {"slow.pdf", 1}}))
      << "nothing is printed again";
  for (const std::string& refused : {slow, tooLong, damaged}) {
    EXPECT_FALSE(rig.maildir().seen(refused)) << refused;
  }
  // Each line names the fax it is about.
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Too long\": long.pdf: has 3 "
                             "pages, more than the 2 a document may have"));
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Damaged\": damaged.pdf: the PDF "
                             "cannot be opened"));
  EXPECT_THAT(log, HasSubstr("print: fax from \"Fax gateway\" \"Slow\": slow.pdf: job 1 on Desk "
                             "was cancelled at its time limit: it ran longer than its limit of 1 "
                             "minute"));
}

}  // namespace
}  // namespace trevasse::e2e
