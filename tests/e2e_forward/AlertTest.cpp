// A fax the station can never print, with AlertTo in the profile: exactly one
// alert mail reaches that address through the real SMTP server, also when the
// station is restarted and fails on the fax once more.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_forward/ForwardRig.h"
#include "e2e_forward/SendingStation.h"
#include "support/cups/LockedPdf.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

using ::testing::HasSubstr;

TEST(Alert, AFaxThatCannotBePrintedIsToldOnceAtAlertToAlsoAfterARestart) {
  SendingStation rig([](const std::string& transport) {
    StationConfig config;
    config.settings.forward = false;
    config.transport = transport;
    config.profileExtra = "AlertTo=it@example.com\n";
    return config;
  });
  auto& [dir, server, cups, station] = rig;

  const testing::IncomingMail fax = invoiceFax("Order 12", testing::passwordPdf());
  const std::string unique = station.inbox().deliver(testing::internetForm(fax));
  station.ticks(3);

  std::vector<testing::SmtpTestServer::Received> received = server.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].recipients, std::vector<std::string>{"it@example.com"});
  const std::string& alert = received[0].content;
  EXPECT_THAT(alert, HasSubstr("Subject: Trevasse Station: a fax could not be printed\r\n"));
  EXPECT_THAT(alert, HasSubstr("X-Loop: fax-station@example.com\r\n"))
      << "marked as the station's own, like its copies";
  EXPECT_THAT(alert, HasSubstr("Subject: Order 12\r\n")) << "the body names the fax";
  EXPECT_THAT(alert, HasSubstr("the PDF needs a password"));
  EXPECT_FALSE(station.inbox().seen(unique));
  EXPECT_TRUE(cups.jobs().empty());

  station.stop();
  station.start();
  station.ticks(3);
  EXPECT_EQ(server.received().size(), 1U) << "the new run fails on the fax again, silently";
  EXPECT_FALSE(station.inbox().seen(unique));
  EXPECT_TRUE(station.boxes.shown.empty());
}

}  // namespace
}  // namespace trevasse::e2e_forward
