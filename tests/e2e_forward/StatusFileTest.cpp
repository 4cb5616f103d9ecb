// The real program, build/trevasse, without a display: what still stands
// after each check is written to $XDG_RUNTIME_DIR/trevasse/status and logged
// when it changes. With the SMTP server down the copy of a printed fax is seen
// waiting there; once the server is back the copy goes out and the status
// says nothing waits any more.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(StatusFile, ShowsTheCopyWaitingWhileTheServerIsDownAndNoneOnceItWent) {
  const testing::TempDir root;
  testing::SmtpTestServer server;
  testing::PrivateCups cups;
  const testing::IsolatedHome home(root / "env", cups.socket());

  StationConfig config;
  config.settings.names = "Ann Example";
  config.settings.interval = 100;
  config.transport = server.url();
  config.contacts = {{"Ann Example", "ann@example.com"}};
  writeStationFiles(root.path(), home.settingsFolder(), config);

  testing::TestMaildir inbox(root / "Maildir");
  const std::string fax = inbox.deliver(testing::internetForm(testing::faxFromGateway(
      "Invoice 2024-117", {{"invoice.pdf", "application/pdf", pdfShowing("Invoice 2024-117")}})));

  server.stop();
  const std::filesystem::path status = home.runtimeDir() / "trevasse" / "status";
  const std::filesystem::path log = root / "trevasse.log";
  testing::ChildProgram program({TREVASSE_PROGRAM}, testing::programEnvironment(home),
                                testing::ChildOutput::appendedTo(log));

  const std::regex waiting("[0-9]{2}:[0-9]{2} · 1 copy waiting since [0-9]{2}:[0-9]{2}\n");
  program.waitWhileRunning(
      [&] { return inbox.seen(fax) && std::regex_match(contentOf(status), waiting); },
      "the fax printed and its copy waiting in the status file");

  server.restart();
  const std::regex nothingWaits("[0-9]{2}:[0-9]{2}\n");
  program.waitWhileRunning(
      [&] {
        return server.received().size() == 1 && std::regex_match(contentOf(status), nothingWaits);
      },
      "the copy sent and the status file telling of nothing waiting");

  const int ended = program.end(SIGTERM);
  const std::string output = contentOf(log);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << output;
  EXPECT_EQ(server.received().size(), 1U);
  EXPECT_TRUE(std::regex_search(
      output, std::regex("trevasse: status: [0-9:]+ · 1 copy waiting since [0-9:]+\n")))
      << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("trevasse: status: [0-9:]+\n"))) << output;
  EXPECT_NE(output.find(": the transport takes copies again after "), std::string::npos) << output;
}

}  // namespace
}  // namespace trevasse::e2e_forward
