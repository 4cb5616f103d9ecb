// A station whose print queue is missing or refuses jobs: every fax and mail
// stays unread with the reason in view, and once the queue is back each is
// printed exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"

namespace trevasse::e2e {
namespace {

using Titles = std::map<std::string, int>;

struct Outage {
  const char* name{};
  bool defaultQueue{};                                 // how the scheduler starts
  std::function<void(testing::PrivateCups&)> begin{};  // then, before the first tick
  std::function<void(testing::PrivateCups&)> end{};    // brings the queue back
  const char* why{};                                   // the end of the reason shown
};

const Outage kOutages[] = {
    {.name = "no default queue",
     .defaultQueue = false,
     .begin = [](testing::PrivateCups&) {},
     .end =
         [](testing::PrivateCups& cups) {
           cups.command({"lpadmin", "-d", "PDF"});
         },
     .why = "no default print queue"},
    {.name = "queue refusing jobs",
     .defaultQueue = true,
     .begin =
         [](testing::PrivateCups& cups) {
           cups.command({"cupsreject", "PDF"});
         },
     .end =
         [](testing::PrivateCups& cups) {
           cups.command({"cupsaccept", "PDF"});
         },
     .why = "print queue PDF is not accepting jobs"},
};

struct Kind {
  const char* name{};
  bool allMail{};
  IncomingMail mail{};
  std::string jobTitle{};  // the job the message makes
  std::string type{};      // what the window shows as its type
};

std::vector<Kind> kinds() {
  IncomingMail mail = quarterlyFigures();
  mail.parts = {{"notes.txt", "text/plain", "Notes.\n"}};
  return {
      {.name = "fax",
       .allMail = false,
       .mail = faxMail("Fax from +49 30 123456",
                       {{"order.pdf", "application/pdf", pdfDocument({"Order"})}}),
       .jobTitle = "order.pdf",
       .type = "Fax"},
      {.name = "mail", .allMail = true, .mail = mail, .jobTitle = "Trevasse mail", .type = "Mail"},
  };
}

TEST(PrintQueueOutage, TheMessageStaysUnreadWithTheReasonShownAndIsPrintedOnceTheQueueIsBack) {
  for (const Outage& outage : kOutages) {
    for (const Kind& kind : kinds()) {
      SCOPED_TRACE(std::string(kind.name) + ", " + outage.name);
      StationRig rig({.allMail = kind.allMail, .defaultQueue = outage.defaultQueue});
      const std::string unique = rig.maildir().deliver(internetForm(kind.mail));
      outage.begin(rig.cups());
      rig.start();

      // Retried at every tick, and nothing reaches the scheduler meanwhile.
      for (int tick = 0; tick < 2; ++tick) {
        rig.tick();
        EXPECT_FALSE(rig.maildir().seen(unique));
        EXPECT_EQ(rig.status(), "print: " + kind.jobTitle + ": " + outage.why);
        EXPECT_EQ(rig.field("txtMessageType"), "");
        EXPECT_THAT(rig.jobTitles(), ::testing::IsEmpty());
      }

      outage.end(rig.cups());
      tickUntilPrinted(rig);
      EXPECT_TRUE(rig.maildir().seen(unique));
      EXPECT_EQ(rig.status(), "Ready");
      EXPECT_EQ(rig.field("txtMessageType"), kind.type);
      rig.tick();
      EXPECT_EQ(rig.jobTitles(), (Titles{{kind.jobTitle, 1}}));
      EXPECT_EQ(rig.printedPdfs().size(), 1U);
      EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace trevasse::e2e
