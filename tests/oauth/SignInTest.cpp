/*
 * Runs trevasse-signin as a child process against a scripted token server and judges it by its
 * exit code, its printed text, the requests the server recorded and the token file it leaves. The
 * device sign-in runs to its end inside one call, so the server's script has to be set before it.
 * The browser sign-in is started in the background instead: the test reads the two printed
 * addresses from the log, plays the browser while the child waits, then collects the result. There
 * start() comes first, since it fills the addresses and the process handle the other helpers use,
 * and finish() comes last.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>

#include "base/UniqueFd.h"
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
    // The endpoints come from the running server object, so the profile is put together here and
    // cannot be a constant.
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
    int exitCode = -1;
    std::string output;
  };
  Run signIn(const std::string& profile = "office") { return signIn(std::vector{profile}); }
  Run signIn(const std::vector<std::string>& arguments) {
    const std::filesystem::path log = dir_ / "signin.log";
    // The child appends to its log, so an earlier run's text would otherwise count as this run's
    // output in tests that sign in more than once.
    std::filesystem::remove(log);
    std::vector<std::string> argv{TREVASSE_SIGNIN_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProgram program(argv, testing::programEnvironment(home_), ChildOutput::appendedTo(log));
    // Waiting comes before the log is read, so that everything the child printed is in it.
    const int status = program.wait();
    // A child ended by a signal has no exit code; -1 stands for that and matches none of the codes
    // the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log)};
  }
  [[nodiscard]] std::filesystem::path tokenFile() const { return home_.home() / "office.tokens"; }

  TokenServer server_;
  TempDir dir_;
  IsolatedHome home_;
};

TEST_F(SignInTest, TheDeviceSignInShowsWhereToGoWaitsForTheGrantAndStoresTheTokens) {
  // Two pending answers and then the grant make three polls; an interval of one second keeps the
  // test short.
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

  // Reading the file back takes just the profile's name and the path; the endpoints and client id
  // are left at their defaults.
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
  // The second gap follows a plain authorization_pending, so it shows that the longer interval
  // lasts: 1 + 5 = 6 seconds again, less a tenth for timing.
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
    // Each case sets the script afresh before its run, and a single final answer ends the polling
    // at the first poll.
    server_.setScript({{"interval", 1}, {"device_answers", {c.answer}}});
    const Run run = signIn();
    // Exit code 1 means a sign-in that failed; wrong usage gives 2.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(std::string("trevasse-signin: oauth: office: ") + c.words),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
  }
}

TEST_F(SignInTest, AProfileThatDoesNotSignInWithOAuthIsRefused) {
  // Replaces the fixture's profiles: Office has no Auth at all, while Half asks for oauth2 but
  // gives none of the keys it needs.
  writeFile(home_.settingsFolder() / "profiles.ini",
            "[Office]\nStore=maildir:~/Maildir\nTransport=maildir:~/Delivered\n"
            "[Half]\nStore=maildir:~/Maildir\nTransport=maildir:~/Delivered\nAuth=oauth2\n");
  // The section is written [Office] and asked for in lower case, so the lookup must ignore case.
  const Run plain = signIn("office");
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("office: the profile's Auth is not oauth2"), std::string::npos)
      << plain.output;
  const Run half = signIn("half");
  EXPECT_EQ(half.exitCode, 1);
  EXPECT_NE(half.output.find("Auth=oauth2 needs OAuth2TokenEndpoint"), std::string::npos)
      << half.output;
  // Both profiles must be turned down before the server hears of them.
  EXPECT_TRUE(server_.requests("/device").empty());
}

TEST_F(SignInTest, AWaitThatIsNoWholeNumberOfSecondsOrWithoutTheBrowserIsAUsageError) {
  // In turn: zero seconds, a number with a unit, --wait with no value after it, and --wait without
  // --browser.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--browser", "--wait", "0", "office"},
        {"--browser", "--wait", "2s", "office"},
        {"--browser", "office", "--wait"},
        {"--wait", "30", "office"}}) {
    // The shortest rows have three arguments, so indexes 1 and 2 exist in each.
    SCOPED_TRACE(arguments[1] + " " + arguments[2]);
    const Run run = signIn(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.output.starts_with("usage: trevasse-signin")) << run.output;
  }
  EXPECT_TRUE(server_.requests("/device").empty());
}

// Curl may hand over a page in several pieces, hence the append. It takes a return value other
// than the byte count as an error and stops the transfer.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// What a browser does with an address: follows the redirects, gives the page.
std::string browse(const std::string& address) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // Following redirects lets one call go from the authorization page to the loopback address and
  // return the page the sign-in serves there.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // The result is not looked at: a failed request gives an empty or partial page, and callers
  // judge by the text they look for.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// trevasse-signin --browser, with the test in the browser's place.
class BrowserSignInTest : public SignInTest {
 protected:
  // Starts the sign-in with `options` and waits for the two addresses it
  // prints.
  void start(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{TREVASSE_SIGNIN_PROGRAM, "--browser"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("office");
    program_ = std::make_unique<ChildProgram>(argv, testing::programEnvironment(home_),
                                              ChildOutput::appendedTo(log_));
    // The space after the second address matters: it keeps an address that is only half written to
    // the log from being taken as whole.
    const std::regex printed(R"(sign in:\n(\S+)\nWaiting for the browser on (\S+) )");
    std::smatch found;
    program_->waitWhileRunning(
        [&] {
          // The matches in `found` point into output_, so the text is kept in a member and must
          // not change until both addresses are copied out below.
          output_ = readFile(log_);
          return std::regex_search(output_, found, printed);
        },
        "the addresses of the browser sign-in", std::chrono::seconds(30));
    page_ = found[1];
    redirect_ = found[2];
  }
  Run finish() {
    const int status = program_->wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(log_)};
  }

  // A connection of the test's own to the port the browser is sent back to.
  [[nodiscard]] base::UniqueFd connectToRedirect() const {
    // Accepts only a bare loopback address with a port and a closing slash; tests append a query
    // or a file name straight to that slash.
    const std::regex port(R"(^http://127\.0\.0\.1:(\d+)/$)");
    std::smatch found;
    EXPECT_TRUE(std::regex_match(redirect_, found, port)) << redirect_;
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(found[1])));
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
  }

  // Sends `request` over `connection` a byte a second, all but its last byte,
  // so that it is never whole, until the sign-in closes the connection or
  // ends; gives what the sign-in answered.
  std::string trickle(int connection, const std::string& request) {
    std::string answer;
    std::size_t sent = 0;
    while (program_->running()) {
      // Holds back the last byte: of a request of 4 bytes, 3 are sent. MSG_NOSIGNAL turns a send
      // to a closed connection into an error, where SIGPIPE would end the test program.
      if (sent + 1 < request.size() &&
          ::send(connection, request.data() + sent, 1, MSG_NOSIGNAL) == 1) {
        ++sent;
      }
      pollfd readable{.fd = connection, .events = POLLIN, .revents = 0};
      // The wait of one second sets the pace of the bytes and also watches for an answer; when
      // nothing arrives, the loop goes on to the next byte.
      if (::poll(&readable, 1, 1000) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      // Zero means the sign-in closed the connection, a negative value that it broke; either way
      // the answer is as long as it will get.
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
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
  // The address sent to the server must be exactly the one printed, port included, or the browser
  // would be sent back to the wrong place.
  EXPECT_EQ(asked[0].fields["redirect_uri"], redirect_);
  EXPECT_EQ(asked[0].fields["scope"], "mail offline");
  EXPECT_GE(asked[0].fields["state"].get<std::string>().size(), 16U);
  // The server checked the verifier against the challenge; it gave tokens.
  const std::vector<TokenServer::Request> exchanged = server_.requests("/token");
  ASSERT_EQ(exchanged.size(), 1U);
  EXPECT_EQ(exchanged[0].fields["grant_type"], "authorization_code");
  // 43 characters is the shortest verifier PKCE allows, and what 32 bytes come to in unpadded
  // base64url: 256 bits at 6 a character, rounded up.
  EXPECT_EQ(exchanged[0].fields["code_verifier"].get<std::string>().size(), 43U);
  Tokens stored;
  ASSERT_TRUE(readTokenFile({.profileName = "office", .tokenFile = tokenFile()}, stored).ok());
  EXPECT_TRUE(stored.refreshToken.starts_with("rt-"));
}

// Anyone on this machine can reach the port. Answers that do not carry this
// sign-in's state (a forged code, a forged refusal) are each refused with a
// page of their own, and the browser's own answer after them still signs
// in, with its own code alone.
TEST_F(BrowserSignInTest, AnswersWithAnotherStateAreRefusedAndTheBrowsersOwnStillSignsIn) {
  start();
  // A wrong state with a code, a code with no state, and a refusal with a wrong state.
  for (const char* forged :
       {"?code=code-forged&state=forged", "?code=code-forged", "?error=access_denied&state=x"}) {
    SCOPED_TRACE(forged);
    EXPECT_NE(browse(redirect_ + forged).find("This answer belongs to another sign-in."),
              std::string::npos);
  }
  EXPECT_NE(browse(page_).find("Signed in"), std::string::npos);
  const Run run = finish();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("An answer that belongs to another sign-in (its state differs) was "
                            "refused; still waiting for the browser"),
            std::string::npos)
      << run.output;

  const std::vector<TokenServer::Request> exchanged = server_.requests("/token");
  // A single exchange shows that neither forged code was passed on to the token endpoint.
  ASSERT_EQ(exchanged.size(), 1U);
  EXPECT_NE(exchanged[0].fields["code"], "code-forged");
  EXPECT_TRUE(std::filesystem::exists(tokenFile()));
}

// A connection that sends its request a byte now and then never finishes
// it; it is dropped at its deadline, and the browser after it signs in.
TEST_F(BrowserSignInTest, AConnectionThatTricklesItsRequestIsDroppedAndTheBrowserStillSignsIn) {
  start();
  const base::UniqueFd trickling = connectToRedirect();
  const std::string answer = trickle(
      trickling.get(), "GET /?code=code-trickled&state=trickled HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  // The deadline belongs to the one connection; the sign-in itself has to go on waiting after the
  // 408.
  ASSERT_TRUE(program_->running()) << readFile(log_);

  EXPECT_NE(browse(page_).find("Signed in"), std::string::npos);
  const Run run = finish();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(server_.requests("/token").size(), 1U);
}

// The whole wait ends, and says what to do; requests that keep coming in
// the meantime do not put it off.
TEST_F(BrowserSignInTest, TheWholeWaitEndsWithWhatToDoThoughOtherRequestsKeepComing) {
  start({"--wait", "2"});
  int asked = 0;
  // Sends one request after another until the child ends by itself. None carries a code or a
  // state, so none can finish the sign-in.
  for (; program_->running(); ++asked) browse(redirect_ + "favicon.ico");
  const Run run = finish();
  // Makes sure that at least one request was made during the wait, without which the test would
  // show only a plain timeout.
  EXPECT_GT(asked, 0);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("trevasse-signin: oauth: office: no answer from the browser in 2 "
                            "seconds; run trevasse-signin --browser office again"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(server_.requests("/token").empty());
  EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

}  // namespace
}  // namespace trevasse::oauth
