// A station that cannot log on yet, through the whole station and a private
// Dovecot: a server that is not there at the start, and a password the server
// refuses. Neither ends the station behind a box; the first is tried again at
// the next tick, the second only after a pause that doubles from RetryBase,
// so the server sees few failed log-ins, and the mended password file is
// taken without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"
#include "support/dovecot/DovecotServer.h"

namespace trevasse::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A private Dovecot, the password file the station reads, and a station
// profile for its INBOX that tries a refused log-on again after RetryBase
// seconds, then twice as long, and so on.
struct Mailbox {
  void writePassword(const std::string& password) const {
    writeFile(passwordFile, password + "\n");
    ::chmod(passwordFile.c_str(), 0600);
  }
  [[nodiscard]] StationOptions station() const {
    return {.store = "imap://" + server.user() + "@127.0.0.1:" + std::to_string(server.imapPort()) +
                     "/INBOX",
            .profileExtra = "PasswordFile=" + passwordFile.string() +
                            "\nRetryBase=" + std::to_string(retryBase) + "\n"};
  }
  // The log-ins the server turned down so far, as its log tells them.
  [[nodiscard]] int refusedLogIns() const {
    std::istringstream lines(readFile(dir / "dovecot" / "dovecot.log"));
    int refused = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("auth failed") != std::string::npos) ++refused;
    }
    return refused;
  }
  void deliverFax() {
    server.deliver(internetForm(
        faxMail("Fax from +49 30 123456",
                {{"order.pdf", "application/pdf", pdfDocument({"Order 1", "Order 2"})}})));
  }

  testing::TempDir dir;
  testing::DovecotServer server{dir / "dovecot"};
  std::filesystem::path passwordFile = dir / "imap.secret";
  int retryBase = 1;
};

TEST(LogonRetry, AServerThatIsNotThereAtTheStartIsWaitedForAndTheFaxPrintsOnceItIs) {
  Mailbox mailbox;
  mailbox.writePassword(mailbox.server.password());
  mailbox.deliverFax();
  mailbox.server.stop();

  StationRig rig(mailbox.station());
  ::testing::internal::CaptureStderr();
  rig.start();
  rig.tick();
  rig.tick();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(rig.status(), HasSubstr("cannot connect"));
  EXPECT_THAT(rig.status(), HasSubstr("; retrying"));
  EXPECT_THAT(log, HasSubstr("cannot connect"));
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  EXPECT_TRUE(rig.jobTitles().empty());

  mailbox.server.start();
  tickUntilPrinted(rig);
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"order.pdf", 1}}));
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
}

TEST(LogonRetry, ARefusedPasswordIsTriedOncePerPauseAndTheMendedFileIsTakenWithoutARestart) {
  Mailbox mailbox;
  // Dovecot itself answers a refusal from an address that was refused just
  // before only after about 4.5 s; a pause longer than that shows that the
  // pace of the tries is the station's own.
  mailbox.retryBase = 6;
  mailbox.writePassword("an-old-password");
  mailbox.deliverFax();

  StationRig rig(mailbox.station());
  const Clock::time_point start = Clock::now();
  rig.start();
  // Ticks every 100 ms, far more often than the pause allows tries: ticked
  // on without the pause, the station would have had its second refusal
  // well within this time.
  while (Clock::now() - start < std::chrono::milliseconds(5800)) {
    rig.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(mailbox.refusedLogIns(), 1);
  EXPECT_THAT(rig.status(), HasSubstr("log-in refused"));
  EXPECT_THAT(rig.status(), HasSubstr("; next try at "));
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  EXPECT_TRUE(rig.jobTitles().empty());

  // Someone writes the new password into the file; the station takes it at
  // its next try, with no restart.
  mailbox.writePassword(mailbox.server.password());
  testing::waitFor(
      [&] {
        rig.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !rig.jobTitles().empty();
      },
      "the fax to be printed once the password file is mended", kLongWait);
  tickUntilPrinted(rig);
  EXPECT_EQ(rig.jobTitles(), (std::map<std::string, int>{{"order.pdf", 1}}));
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_EQ(mailbox.refusedLogIns(), 1);
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
}

}  // namespace
}  // namespace trevasse::e2e
