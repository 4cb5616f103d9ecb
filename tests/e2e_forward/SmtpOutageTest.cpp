// A fax forwarded while the SMTP server is down: the fax is printed and
// marked read at once, its copy waits in the Outbox, and once the server is
// back on its port the Outbox's own retry delivers the copy, once, without a
// restart of the station.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "e2e_forward/SendingStation.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

TEST(SmtpOutage, TheFaxIsHandledOnceAndItsCopyArrivesOnceWhenTheServerIsBack) {
  SendingStation rig;
  auto& [dir, server, cups, station] = rig;

  const std::string pdf = pdfShowing("Invoice 2024-117");
  const testing::IncomingMail fax = invoiceFax("Invoice 2024-117", pdf);
  const std::string unique = station.inbox().deliver(testing::internetForm(fax));

  server.stop();
  station.tick();
  // The fax is read once its job has printed, which the next tick sees.
  cups.waitUntilSettled();
  station.tick();
  EXPECT_TRUE(station.inbox().seen(unique));
  EXPECT_EQ(station.field("txtMessageType"), "Fax");
  EXPECT_EQ(station.waitingCopies(), 1);

  // While the server stays away the copy keeps waiting, and the fax is
  // neither printed nor forwarded again.
  constexpr int kTicksWhileDown = 8;
  station.ticks(kTicksWhileDown);
  EXPECT_EQ(station.waitingCopies(), 1);
  EXPECT_EQ(station.sentCopies(), 0);

  server.restart();
  // The Outbox tries again at scan starts with a back-off that doubles with
  // each failure; after the failures above the next try is due within this
  // many scans.
  constexpr int kTicksUntilDue = 2 * kTicksWhileDown + 2;
  int ticks = 0;
  while (server.received().empty() && ticks < kTicksUntilDue) {
    station.tick();
    ++ticks;
  }
  ASSERT_EQ(server.received().size(), 1u)
      << "no copy after " << ticks << " ticks with the server back";
  station.ticks(kTicksUntilDue);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].recipients, (std::vector<std::string>{"ann@example.com"}));
  const ReadCopy copy = readCopy(received[0].content);
  EXPECT_EQ(copy.subject, fax.subject);
  EXPECT_EQ(copy.attachments, (std::vector<CopyAttachment>{{"invoice.pdf", pdf}}));
  EXPECT_EQ(station.waitingCopies(), 0);
  EXPECT_EQ(station.sentCopies(), 1);
  EXPECT_EQ(cups.jobs().size(), 1u);
  EXPECT_TRUE(station.boxes.shown.empty());
}

}  // namespace
}  // namespace trevasse::e2e_forward
