/*
 * Runs the sign-in program as a child process against a scripted token server and judges it by its
 * exit code, its output, the requests the server saw and the token file left behind. The device
 * tests set the server's script first and then call signIn(), which returns once the child has
 * ended. The browser tests split that run: start() launches the child and picks up the addresses
 * it prints, the test visits one of them, and finish() collects the result. Visiting has to come
 * before finish(), because the child is waiting for the browser's answer.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <regex>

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
  // The server has to exist before its addresses can be written into profiles.ini, so server_ is
  // declared ahead of the other members. The section is [Office] while the runs ask for "office",
  // so the lookup has to ignore case.
  SignInTest() : home_(dir_ / "home") {
    const std::string endpoints =
        "OAuth2TokenEndpoint=" + server_.endpoint("/token") +
        "\nOAuth2DeviceEndpoint=" + server_.endpoint("/device") +
        "\nOAuth2AuthorizationEndpoint=" + server_.endpoint("/authorize") + "\n";
    writeFile(home_.settingsFolder() / "profiles.ini",
              "[Office]\n"
              "Store=imaps://fax@127.0.0.1/INBOX\n"
              "Transport=smtp://fax@127.0.0.1:25\n"
              "Auth=oauth2\n"
              "OAuth2ClientId=station\n"
              "OAuth2Scope=mail offline\n"
              "OAuth2TokenFile=~/office.tokens\n" +
                  endpoints);
  }

  struct Run {
    // Stays at -1 for a child that did not exit by itself, such as one ended by a signal, so it
    // cannot be mistaken for the program's own 0 or 1.
    int exitCode = -1;
    std::string output;
  };
  Run signIn(const std::string& profile = "office") {
    const std::filesystem::path log = dir_ / "signin.log";
    // The child's output is appended to the log, so a log left by an earlier run in the same test
    // would mix its messages into this one.
    std::filesystem::remove(log);
    ChildProgram program({TREVASSE_SIGNIN_PROGRAM, profile}, testing::programEnvironment(home_),
                         ChildOutput::appendedTo(log));
    // The log is read only after the child has ended, when its output is complete.
    const int status = program.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log)};
  }
  [[nodiscard]] std::filesystem::path tokenFile() const { return home_.home() / "office.tokens"; }

  TokenServer server_;
  TempDir dir_;
  IsolatedHome home_;
};

TEST_F(SignInTest, TheDeviceSignInShowsWhereToGoWaitsForTheGrantAndStoresTheTokens) {
  // One answer is used for each poll, so two pending answers and a grant make the three polls
  // counted below. An interval of one second keeps the test short.
  server_.setScript(
      {{"interval", 1},
       {"device_answers", {"authorization_pending", "authorization_pending", "grant"}}});
  const Run run = signIn();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("open " + server_.endpoint("/verify")), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("enter the code WDJB-MJHT"), std::string::npos) << run.output;

  const std::vector<TokenServer::Request> device = server_.requests("/device");
  // The size is asserted because the lines below index the first request.
  ASSERT_EQ(device.size(), 1U);
  EXPECT_EQ(device[0].fields["client_id"], "station");
  EXPECT_EQ(device[0].fields["scope"], "mail offline");
  const std::vector<TokenServer::Request> polls = server_.requests("/token");
  ASSERT_EQ(polls.size(), 3U);
  for (const TokenServer::Request& poll : polls) {
    // This is the grant type that RFC 8628 defines for polling with a device code.
    EXPECT_EQ(poll.fields["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(poll.fields["device_code"], "dev-1");
  }

  // Reading the file back needs only its path and the profile name, so no endpoint or client id is
  // set.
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
  // The interval starts at 1 second and slow_down adds 5, so both later gaps should be about 6
  // seconds. The bound of 5.9 leaves a little room for timing.
  server_.setScript(
      {{"interval", 1}, {"device_answers", {"slow_down", "authorization_pending", "grant"}}});
  const Run run = signIn();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::vector<TokenServer::Request> polls = server_.requests("/token");
  ASSERT_EQ(polls.size(), 3U);
  // As the server saw them: one second before the slow_down, six after it.
  EXPECT_GE(polls[1].time - polls[0].time, 5.9);
  // The answer before this gap was authorization_pending, not slow_down, so a gap this long shows
  // that the increase lasts beyond a single poll.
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
    // A new script for each case makes the first poll end the sign-in, with no grant ever given.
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
  // Replaces the file the constructor wrote. Office has no Auth at all, while Half asks for oauth2
  // without any of the keys it needs, so the two runs must fail for different reasons.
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
  // Both profiles are turned down before a device code is asked for.
  EXPECT_TRUE(server_.requests("/device").empty());
}

// libcurl hands over the body in pieces, so each is appended. The callback must return the full
// byte count, as any other number makes libcurl abort the transfer.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// What a browser does with an address: follows the redirects, gives the page.
std::string browse(const std::string& address) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // Following the redirect is what carries the code from the server's authorize page to the
  // address where the child listens.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Bounds the visit at a minute, so that a child that does not answer cannot hang the test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// trevasse-signin --browser, with the test in the browser's place.
class BrowserSignInTest : public SignInTest {
 protected:
  // Starts the sign-in and waits for the two addresses it prints.
  void start() {
    // The child is kept in a member because it must go on running after start() returns, until
    // finish() waits for it.
    program_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{TREVASSE_SIGNIN_PROGRAM, "--browser", "office"},
        testing::programEnvironment(home_), ChildOutput::appendedTo(log_));
    // The first group is the page to open, the second the address the child listens on. The space
    // after the second group matters: the log is read while the child is still writing, and a
    // half-written address must not match.
    const std::regex printed(R"(sign in:\n(\S+)\nWaiting for the browser on (\S+) )");
    std::smatch found;
    program_->waitWhileRunning(
        [&] {
          // std::smatch refers into the string it searched, so the text is kept in a member that
          // outlives the lambda, and the groups are copied out afterwards.
          output_ = readFile(log_);
          return std::regex_search(output_, found, printed);
        },
        "the addresses of the browser sign-in", std::chrono::seconds(30));
    page_ = found[1];
    redirect_ = found[2];
  }
  // Needs start() first, and blocks until the child ends.
  Run finish() {
    const int status = program_->wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log_)};
  }

  std::filesystem::path log_ = dir_ / "browser.log";
  std::unique_ptr<ChildProgram> program_;
  std::string output_;
  std::string page_;
  std::string redirect_;
};

TEST_F(BrowserSignInTest, TheCodeComesBackToTheLoopbackAndIsExchangedWithTheVerifier) {
  start();
  EXPECT_TRUE(page_.starts_with(server_.endpoint("/authorize?"))) << page_;
  EXPECT_TRUE(redirect_.starts_with("http://127.0.0.1:")) << redirect_;
  EXPECT_NE(browse(page_).find("Signed in"), std::string::npos);
  const Run run = finish();
  ASSERT_EQ(run.exitCode, 0) << run.output;

  const std::vector<TokenServer::Request> asked = server_.requests("/authorize");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].fields["response_type"], "code");
  EXPECT_EQ(asked[0].fields["code_challenge_method"], "S256");
  // The redirect address sent to the server must be the very one the child printed and listens on.
  EXPECT_EQ(asked[0].fields["redirect_uri"], redirect_);
  EXPECT_EQ(asked[0].fields["scope"], "mail offline");
  EXPECT_GE(asked[0].fields["state"].get<std::string>().size(), 16U);
  // The server checked the verifier against the challenge; it gave tokens.
  const std::vector<TokenServer::Request> exchanged = server_.requests("/token");
  ASSERT_EQ(exchanged.size(), 1U);
  EXPECT_EQ(exchanged[0].fields["grant_type"], "authorization_code");
  // 43 characters is the shortest verifier that RFC 7636 allows.
  EXPECT_EQ(exchanged[0].fields["code_verifier"].get<std::string>().size(), 43U);
  Tokens stored;
  ASSERT_TRUE(readTokenFile({.profileName = "office", .tokenFile = tokenFile()}, stored).ok());
  EXPECT_TRUE(stored.refreshToken.starts_with("rt-"));
}

TEST_F(BrowserSignInTest, AnAnswerWithAnotherStateIsRefusedAndNoCodeIsExchanged) {
  start();
  // Goes straight to the child's address without visiting the server's page, so the state cannot
  // be the one this sign-in made.
  browse(redirect_ + "?code=code-forged&state=forged");
  const Run run = finish();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("oauth: office: the browser's answer belongs to another sign-in"),
            std::string::npos)
      << run.output;
  // The state is compared before the code is used, so the forged code does not reach the server.
  EXPECT_TRUE(server_.requests("/token").empty());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

}  // namespace
}  // namespace trevasse::oauth
