// A station that cannot log on yet, through the whole station and a private
// Dovecot: a server that is not there at the start, a password the server
// refuses, and (over the scripted IMAP server and authorization server of
// the OAuth 2.0 tests) a sign-in the authorization server no longer takes. Neither ends the station
// behind a box; the first is tried again at the next tick, the second only after a pause that
// doubles from RetryBase, so the server sees few failed log-ins, and the mended password file is
// taken without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"
#include "oauth/TokenFile.h"
#include "support/dovecot/DovecotServer.h"
#include "support/imap-hostile/HostileServer.h"
#include "support/oauth/TokenServer.h"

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

// Waits, with the window's events running and no tick of the timer (the
// rig's interval is 65 s), until the scheduler has `jobs` jobs.
void pushedUntilPrinted(StationRig& rig, std::size_t jobs, const std::string& what) {
  testing::waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return rig.cups().jobs().size() == jobs;
      },
      what, std::chrono::seconds(30));
}

// The watch for new mail comes with the log-on that went through at a later
// tick, and outlives the server going away and coming back: each time a
// delivery is printed without a tick of the timer.
TEST(LogonRetry, AfterALateLogOnAndAfterAReconnectADeliveryIsPrintedWithoutTheTimer) {
  Mailbox mailbox;
  mailbox.writePassword(mailbox.server.password());
  mailbox.server.stop();

  StationRig rig(mailbox.station());
  rig.start();
  rig.tick();
  rig.tick();
  ASSERT_THAT(rig.status(), HasSubstr("cannot connect"));

  mailbox.server.start();
  rig.tick();  // the log-on goes through; nothing has come yet
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  mailbox.deliverFax();
  pushedUntilPrinted(rig, 1, "the fax delivered after the late log-on");

  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();  // marks it read
  mailbox.server.stop();
  rig.tick();
  ASSERT_THAT(rig.status(), ::testing::StartsWith("imap:"));
  mailbox.server.start();
  rig.tick();  // the connection is opened again
  ASSERT_EQ(rig.status(), "Ready");
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  mailbox.deliverFax();
  pushedUntilPrinted(rig, 2, "the fax delivered after the reconnect");

  rig.cups().waitUntilSettled(kLongWait);
  rig.tick();
  const std::map<std::uint32_t, std::string> flags = mailbox.server.flagsByUid();
  ASSERT_EQ(flags.size(), 2U);
  EXPECT_THAT(flags.at(1), HasSubstr("\\Seen"));
  EXPECT_THAT(flags.at(2), HasSubstr("\\Seen"));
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

TEST(LogonRetry, AnExpiredSignInSaysWhatToDoIsTriedOncePerPauseAndANewSignInIsTaken) {
  // The authorization server no longer takes the refresh token of the first
  // sign-in; the IMAP server takes only the access token of a new one.
  testing::TokenServer authority(
      nlohmann::json{{"refresh_tokens", {"rt-first"}}, {"revoked", {"rt-first"}}});
  testing::TempDir imapDir;
  const std::filesystem::path commands = imapDir / "commands";
  writeFile(commands.string() + ".tokens", "at-new\n");
  testing::HostileImapServer imap("xoauth2", commands);

  const std::filesystem::path tokenFile = imapDir / "office.tokens";
  StationRig rig(
      {.allMail = true,
       .store = "imap://fax@127.0.0.1:" + std::to_string(imap.port()) + "/INBOX",
       .profileExtra = "Auth=oauth2\nOAuth2TokenEndpoint=" + authority.endpoint("/token") +
                       "\nOAuth2ClientId=station\nOAuth2TokenFile=" + tokenFile.string() +
                       "\nRetryBase=1\n"});
  oauth::OAuthSettings signIn;
  signIn.profileName = "Station";
  signIn.tokenFile = tokenFile;
  const auto signedIn = [&](const std::string& refresh, const std::string& access,
                            oauth::Clock::time_point expiry) {
    ASSERT_TRUE(
        oauth::writeTokenFile(
            signIn, {.refreshToken = refresh, .accessToken = access, .accessExpiry = expiry})
            .ok());
  };
  // The first sign-in's access token ran out a while ago.
  signedIn("rt-first", "at-old", oauth::Clock::now() - std::chrono::hours(1));

  rig.start();
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(2500)) {
    rig.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Tries at the first tick and 1 s after its refusal; the next waits 2 s
  // more. Ticked on without the pause, there would be some 25.
  EXPECT_GE(authority.requests("/token").size(), 1U);
  EXPECT_LE(authority.requests("/token").size(), 2U);
  EXPECT_THAT(rig.status(),
              HasSubstr("oauth: Station: the sign-in has expired; run trevasse-signin Station"));
  EXPECT_THAT(rig.status(), HasSubstr("; next try at "));
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
  EXPECT_TRUE(rig.jobTitles().empty());

  // A new sign-in (trevasse-signin writes the token file so) is taken at the
  // next try, without a restart.
  signedIn("rt-second", "at-new", oauth::Clock::now() + std::chrono::hours(1));
  testing::waitFor(
      [&] {
        rig.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return rig.cups().jobs().size() == 3;
      },
      "the three mails to be printed once the new sign-in is there", kLongWait);
  tickUntilPrinted(rig);
  EXPECT_EQ(rig.status(), "Ready");
  EXPECT_THAT(rig.boxes.shown, ::testing::IsEmpty());
}

}  // namespace
}  // namespace trevasse::e2e
