#pragma once

// A station in a folder of its own that prints through a private scheduler
// and sends its copies to a loopback SMTP server: what the outage, race and
// alert tests start from. Unpack it with
//   auto& [dir, server, cups, station] = rig;

#include <functional>
#include <string>

#include "e2e_forward/ForwardRig.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {

struct SendingStation {
  // `configFor` makes the station's settings for the server's address.
  explicit SendingStation(
      const std::function<StationConfig(const std::string& transport)>& configFor = forwardingToAnn)
      : station(dir.path(), configFor(server.url())) {
    cups.useInThisProcess();
    station.start();
  }

  testing::TempDir dir;
  testing::SmtpTestServer server;
  testing::PrivateCups cups;
  InProcessStation station;
};

}  // namespace trevasse::e2e_forward
