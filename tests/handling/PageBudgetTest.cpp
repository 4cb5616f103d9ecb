// The pages of one day: past DailyPages an ordinary mail's page waits unread
// with the reason in view until the next local day, while faxes still print;
// the count survives a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "handling/PageBudget.h"
#include "support/HandlerRig.h"

namespace trevasse::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;

constexpr const char* kSpent =
    "print: the 5 pages of today are printed (DailyPages in [Printout]); the mail waits until "
    "tomorrow";

// A rig whose faxes are two pages a job and whose mail pages one, with a cap
// of five pages a day.
struct BudgetRig : HandlerRig {
  BudgetRig() {
    config.printout.dailyPages = 5;
    filePrinter.pagesPerJob = 2;
  }
  std::shared_ptr<FakeMailItem> faxWithOnePdf(const std::string& identity) {
    auto item = fax(identity);
    item->attachments_->add("order.pdf", "%PDF-1.4");
    return item;
  }
};

TEST(PageBudget, PastTheCapTheMailWaitsUntilTomorrowWhileFaxesGoFirst) {
  BudgetRig rig;
  const auto first = rig.faxWithOnePdf("fax-1");
  rig.printFax(*first);
  const auto mail = rig.mail("mail-1");
  rig.printMail(*mail);
  const auto second = rig.faxWithOnePdf("fax-2");
  rig.printFax(*second);
  ASSERT_TRUE(first->storedAsRead() && mail->storedAsRead() && second->storedAsRead());
  EXPECT_EQ(rig.pageBudget->today(), 5);

  // The day's five pages are out: the next mail waits, its page not begun.
  const auto waiting = rig.mail("mail-2");
  rig.linePrinter.clear();
  ::testing::internal::CaptureStderr();
  rig.printMail(*waiting);
  rig.endTick();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(waiting->storedAsRead());
  EXPECT_TRUE(rig.linePrinter.operations().empty());
  EXPECT_EQ(rig.completion->scanFailure(), kSpent);
  EXPECT_THAT(log, HasSubstr("the 5 pages of today are printed"));

  // A fax still prints, and counts.
  const auto urgent = rig.faxWithOnePdf("fax-3");
  rig.printFax(*urgent);
  EXPECT_TRUE(urgent->storedAsRead());
  EXPECT_EQ(rig.pageBudget->today(), 7);

  // Later the same day the mail still waits; after midnight it prints.
  rig.now += hours(15);  // 23:00
  rig.printMail(*waiting);
  EXPECT_FALSE(waiting->storedAsRead());
  rig.now += hours(1);
  rig.printMail(*waiting);
  EXPECT_TRUE(waiting->storedAsRead());
  EXPECT_EQ(rig.pageBudget->today(), 1);
}

TEST(PageBudget, TheCountOfTheDayOutlivesARestartButNotTheDay) {
  BudgetRig rig;
  for (const char* identity : {"fax-1", "fax-2", "fax-3"}) {
    const auto item = rig.faxWithOnePdf(identity);
    rig.printFax(*item);
  }
  rig.restart();
  EXPECT_EQ(rig.pageBudget->today(), 6);
  const auto mail = rig.mail("mail-1");
  rig.printMail(*mail);
  EXPECT_FALSE(mail->storedAsRead()) << "the restart did not forget the day's pages";

  rig.now += hours(24);
  rig.restart();
  EXPECT_EQ(rig.pageBudget->today(), 0);
  rig.printMail(*mail);
  EXPECT_TRUE(mail->storedAsRead());
}

TEST(PageBudget, NoCapOrADamagedCountFileNeverHoldsTheMail) {
  struct Case {
    const char* what;
    int dailyPages;
    const char* countFile;  // what the file holds before the run; nullptr: none
    bool waits;
  };
  const Case cases[] = {
      {"no cap", 0, "2027-01-15 100000\n", false},
      {"a damaged file starts the day at 0", 5, "garbage\n", false},
      {"a count of another day is not today's", 5, "2027-01-14 9\n", false},
      {"today's count is today's", 5, "2027-01-15 5\n", true},
  };
  for (const Case& c : cases) {
    BudgetRig rig;
    rig.config.printout.dailyPages = c.dailyPages;
    std::ofstream(handling::PageBudget::fileNextTo(rig.journalFile())) << c.countFile;
    rig.restart();
    const auto mail = rig.mail("mail-1");
    rig.printMail(*mail);
    EXPECT_EQ(!mail->storedAsRead(), c.waits) << c.what;
  }
}

}  // namespace
}  // namespace trevasse::testing
