// A fax that arrives while the printer cannot take it: its copy goes to the
// colleagues at once, the print follows once the queue is back, and only
// then is the fax read. Neither is done twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "e2e_forward/SendingStation.h"
#include "support/PdfText.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

struct Outage {
  const char* name{};
  std::vector<std::string> begin{};  // the CUPS command that takes the queue away
  std::vector<std::string> end{};    // and the one that brings it back
};

const Outage kOutages[] = {
    // The queue keeps the job, and it waits there.
    {.name = "stopped queue", .begin = {"cupsdisable", "PDF"}, .end = {"cupsenable", "PDF"}},
    // The queue refuses the job, so the print fails at every tick.
    {.name = "queue refusing jobs", .begin = {"cupsreject", "PDF"}, .end = {"cupsaccept", "PDF"}},
};

TEST(PrinterOutage, TheCopyGoesOutAnywayAndThePrintFollowsOnceTheQueueIsBack) {
  for (const Outage& outage : kOutages) {
    SCOPED_TRACE(outage.name);
    SendingStation rig;
    auto& [dir, server, cups, station] = rig;

    const std::string pdf = pdfShowing("Invoice 2024-118");
    const std::string unique =
        station.inbox().deliver(testing::internetForm(invoiceFax("Invoice 2024-118", pdf)));

    cups.command(outage.begin);
    station.tick();
    ASSERT_EQ(server.received().size(), 1U) << "the copy does not wait for the printer";
    const ReadCopy copy = readCopy(server.received()[0].content);
    EXPECT_EQ(copy.attachments, (std::vector<CopyAttachment>{{"invoice.pdf", pdf}}));
    EXPECT_FALSE(station.inbox().seen(unique)) << "not read before it is printed";
    EXPECT_THAT(station.status(), ::testing::StartsWith("print: invoice.pdf: "));

    station.tick();
    EXPECT_EQ(server.received().size(), 1U) << "the copy goes once";
    EXPECT_FALSE(station.inbox().seen(unique));

    cups.command(outage.end);
    station.tick();
    cups.waitUntilSettled();
    station.tick();
    EXPECT_TRUE(station.inbox().seen(unique));
    EXPECT_EQ(station.field("txtMessageType"), "Fax");
    EXPECT_EQ(station.status(), "Ready");
    const std::vector<testing::PrivateCups::Job> jobs = cups.jobs();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_THAT(testing::layoutText(cups.waitForPdf(jobs[0].id)),
                ::testing::HasSubstr("Invoice 2024-118"));
    station.ticks(2);
    EXPECT_EQ(server.received().size(), 1U);
    EXPECT_EQ(cups.jobs().size(), 1U);
    EXPECT_TRUE(station.boxes.shown.empty());
  }
}

}  // namespace
}  // namespace trevasse::e2e_forward
