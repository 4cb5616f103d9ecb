#include <gtest/gtest.h>

#include "oauth/TokenFile.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/oauth/TokenServer.h"

namespace trevasse::oauth {
namespace {

using testing::ChildOutput;
using testing::ChildProgram;
using testing::IsolatedHome;
using testing::readFile;
using testing::TempDir;
using testing::TokenServer;
using testing::writeFile;

// trevasse-signin run as a child program, in a home of its own whose
// profiles.ini points the profile "office" at the scripted server.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() : home_(dir_ / "home") {
    writeFile(home_.settingsFolder() / "profiles.ini",
              "[Office]\n"
              "Store=imaps://fax@127.0.0.1/INBOX\n"
              "Transport=smtp://fax@127.0.0.1:25\n"
              "Auth=oauth2\n"
              "OAuth2TokenEndpoint=" +
                  server_.endpoint("/token") +
                  "\n"
                  "OAuth2DeviceEndpoint=" +
                  server_.endpoint("/device") +
                  "\n"
                  "OAuth2ClientId=station\n"
                  "OAuth2Scope=mail offline\n"
                  "OAuth2TokenFile=~/office.tokens\n");
  }

  struct Run {
    int exitCode = -1;
    std::string output;
  };
  Run signIn(const std::string& profile = "office") {
    const std::filesystem::path log = dir_ / "signin.log";
    std::filesystem::remove(log);
    ChildProgram program({TREVASSE_SIGNIN_PROGRAM, profile}, testing::programEnvironment(home_),
                         ChildOutput::appendedTo(log));
    const int status = program.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log)};
  }
  [[nodiscard]] std::filesystem::path tokenFile() const { return home_.home() / "office.tokens"; }

  TokenServer server_;
  TempDir dir_;
  IsolatedHome home_;
};

TEST_F(SignInTest, TheDeviceSignInShowsWhereToGoWaitsForTheGrantAndStoresTheTokens) {
  server_.setScript(
      {{"interval", 1},
       {"device_answers", {"authorization_pending", "authorization_pending", "grant"}}});
  const Run run = signIn();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("open " + server_.endpoint("/verify")), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("enter the code WDJB-MJHT"), std::string::npos) << run.output;

  const std::vector<TokenServer::Request> device = server_.requests("/device");
  ASSERT_EQ(device.size(), 1U);
  EXPECT_EQ(device[0].fields["client_id"], "station");
  EXPECT_EQ(device[0].fields["scope"], "mail offline");
  const std::vector<TokenServer::Request> polls = server_.requests("/token");
  ASSERT_EQ(polls.size(), 3U);
  for (const TokenServer::Request& poll : polls) {
    EXPECT_EQ(poll.fields["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(poll.fields["device_code"], "dev-1");
  }

  OAuthSettings settings{.profileName = "office", .tokenFile = tokenFile()};
  Tokens stored;
  ASSERT_TRUE(readTokenFile(settings, stored).ok());
  EXPECT_TRUE(stored.refreshToken.starts_with("rt-"));
  EXPECT_TRUE(stored.accessToken.starts_with("at-"));
  // Neither token is shown to the person at the keyboard.
  EXPECT_EQ(run.output.find(stored.refreshToken), std::string::npos);
  EXPECT_EQ(run.output.find(stored.accessToken), std::string::npos);
}

TEST_F(SignInTest, SlowDownAddsFiveSecondsToTheIntervalOfEveryLaterPoll) {
  server_.setScript(
      {{"interval", 1}, {"device_answers", {"slow_down", "authorization_pending", "grant"}}});
  const Run run = signIn();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<TokenServer::Request> polls = server_.requests("/token");
  ASSERT_EQ(polls.size(), 3U);
  // As the server saw them: one second before the slow_down, six after it.
  EXPECT_GE(polls[1].time - polls[0].time, 5.9);
  EXPECT_GE(polls[2].time - polls[1].time, 5.9);
}

TEST_F(SignInTest, ARefusedOrExpiredSignInSaysSoAndLeavesNoTokenFile) {
  struct Case {
    const char* answer = "";
    const char* words = "";
  };
  for (const Case& c : {Case{.answer = "access_denied", .words = "the sign-in was refused"},
                        Case{.answer = "expired_token",
                        .words = "the code expired before the sign-in was finished; run "
                                 "trevasse-signin office again"}}) {
    SCOPED_TRACE(c.answer);
    server_.setScript({{"interval", 1}, {"device_answers", {c.answer}}});
    const Run run = signIn();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(std::string("trevasse-signin: oauth: office: ") + c.words),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  }
}

TEST_F(SignInTest, AProfileThatDoesNotSignInWithOAuthIsRefused) {
  writeFile(home_.settingsFolder() / "profiles.ini",
            "[Office]\nStore=maildir:~/Maildir\nTransport=maildir:~/Delivered\n"
            "[Half]\nStore=maildir:~/Maildir\nTransport=maildir:~/Delivered\nAuth=oauth2\n");
  const Run plain = signIn("office");
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("office: the profile's Auth is not oauth2"), std::string::npos)
      << plain.output;
  const Run half = signIn("half");
  EXPECT_EQ(half.exitCode, 1);
  EXPECT_NE(half.output.find("Auth=oauth2 needs OAuth2TokenEndpoint"), std::string::npos)
      << half.output;
  EXPECT_TRUE(server_.requests("/device").empty());
}

}  // namespace
}  // namespace trevasse::oauth
