#include <gtest/gtest.h>

#include <string>

#include "platform/LoopbackHost.h"

namespace trevasse::platform {
namespace {

// The one rule for who may be spoken to in the clear: a mistake that says
// "loopback" sends a password unencrypted, so the table leans on the names
// and near-literals that must not pass.
TEST(LoopbackHost, OnlyALiteralLoopbackAddressCounts) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"localhost", false},
      {"localhost.", false},
      {"127.0.0.1.example.com", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"127.1", false},  // inet_aton would take it; a URL's dotted form has four parts
      {"::ffff:127.0.0.1", false},
      {"[::ffff:127.0.0.1]", false},
      {"::2", false},
      {"[127.0.0.1]", false},  // brackets hold IPv6 alone
      {"[::1", false},
      {"::1]", false},
      {"[]", false},
      {"[[::1]]", false},
      {"::1%lo", false},
      {std::string("127.0.0.1\0.example.com", 22), false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(isLiteralLoopbackHost(host), loopback) << host;
  }
}

}  // namespace
}  // namespace trevasse::platform
