#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "oauth/TokenKeeper.h"
#include "platform/TimeText.h"
#include "support/ChildProgram.h"
#include "support/TempDir.h"
#include "support/oauth/TokenServer.h"

#ifndef TREVASSE_MISBEHAVING_TOKEN_ENDPOINT
#error "TREVASSE_MISBEHAVING_TOKEN_ENDPOINT must name tests/oauth/misbehaving-token-endpoint"
#endif

namespace trevasse::oauth {
namespace {

using testing::TempDir;
using testing::TokenServer;
using namespace std::chrono_literals;

// What a caller is told while a failed refresh's pause runs.
std::string waitingReason(const base::Outcome& failure, Clock::time_point nextTry,
                          Clock::time_point now) {
  return failure.reason() + "; next try at " +
         platform::clockText(nextTry, now, platform::ClockPrecision::Seconds);
}

// A token endpoint that answers every request in one wrong way (the script
// misbehaving-token-endpoint beside this file), on a free port of 127.0.0.1,
// stopped by its PID when the object goes away.
class MisbehavingEndpoint {
 public:
  explicit MisbehavingEndpoint(const std::string& answer)
      : server_(
            {"/usr/bin/python3", TREVASSE_MISBEHAVING_TOKEN_ENDPOINT, dir_.path().string(), answer},
            testing::IsolatedHome(dir_ / "env").childEnvironment(),
            testing::ChildOutput::appendedTo(dir_ / "server.log")) {
    server_.waitWhileRunning([&] { return std::filesystem::exists(dir_ / "port"); },
                             "the endpoint's port", 20s);
  }
  ~MisbehavingEndpoint() { server_.end(SIGTERM); }
  MisbehavingEndpoint(const MisbehavingEndpoint&) = delete;
  MisbehavingEndpoint& operator=(const MisbehavingEndpoint&) = delete;

  [[nodiscard]] std::string endpoint() const {
    return "http://127.0.0.1:" + testing::readFile(dir_ / "port") + "/token";
  }
  // How many requests it was sent, to any path.
  [[nodiscard]] std::size_t requests() const {
    if (!std::filesystem::exists(dir_ / "requests")) return 0;
    std::istringstream lines(testing::readFile(dir_ / "requests"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }

 private:
  TempDir dir_;
  testing::ChildProgram server_;
};

// The keeper of one token file, against the scripted server, at a fixed time.
class TokenKeeperTest : public ::testing::Test {
 protected:
  // The script is a parameter so that a derived fixture can change how the server behaves. By
  // default the server accepts the refresh token that signedIn() stores.
  explicit TokenKeeperTest(const nlohmann::json& script = {{"refresh_tokens", {"rt-first"}}})
      : server_(script) {
    settings_.profileName = "office";
    settings_.tokenEndpoint = server_.endpoint("/token");
    settings_.clientId = "station";
    settings_.scope = "mail";
    settings_.tokenFile = dir_ / "office.tokens";
  }

  void signedIn(const std::string& accessToken, Clock::time_point expiry) {
    ASSERT_TRUE(writeTokenFile(settings_, {.refreshToken = "rt-first",
                                           .accessToken = accessToken,
                                           .accessExpiry = expiry})
                    .ok());
  }
  [[nodiscard]] Tokens onDisk() const {
    Tokens tokens;
    EXPECT_TRUE(readTokenFile(settings_, tokens).ok());
    return tokens;
  }
  // The clock reads now_ at each call, so moving now_ also moves time for a keeper already made.
  // It refers to the fixture, so a keeper must not outlive the test.
  TokenKeeper keeper() {
    return TokenKeeper(settings_, [this] { return now_; });
  }

  TokenServer server_;
  TempDir dir_;
  OAuthSettings settings_;
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(TokenKeeperTest, AGoodTokenIsUsedAsItIsAndOneAboutToExpireIsRefreshedAndStored) {
  signedIn("at-kept", now_ + 10min);
  TokenKeeper tokens = keeper();
  std::string token;
  ASSERT_TRUE(tokens.current(token).ok());
  EXPECT_EQ(token, "at-kept");
  EXPECT_TRUE(server_.requests().empty());

  // Within the margin of a minute it is renewed before use.
  now_ += 9min + 30s;
  ASSERT_TRUE(tokens.current(token).ok());
  EXPECT_NE(token, "at-kept");
  const std::vector<TokenServer::Request> asked = server_.requests();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].fields["grant_type"], "refresh_token");
  EXPECT_EQ(asked[0].fields["refresh_token"], "rt-first");
  EXPECT_EQ(asked[0].fields["client_id"], "station");
  EXPECT_EQ(asked[0].fields["scope"], "mail");
  // The server kept the refresh token, so the file keeps it too.
  EXPECT_EQ(onDisk().accessToken, token);
  EXPECT_EQ(onDisk().refreshToken, "rt-first");
  // The new expiry is the server's lifetime of 3600 seconds counted from the keeper's own clock.
  EXPECT_EQ(onDisk().accessExpiry, now_ + 3600s);
}

TEST_F(TokenKeeperTest, ATokenTheMailServerRefusedIsRenewedThoughItHasNotExpired) {
  // With 30 minutes left, the expiry gives no cause for a refresh. Only naming the refused token
  // to renewed() brings one about.
  signedIn("at-refused", now_ + 30min);
  TokenKeeper tokens = keeper();
  std::string token;
  ASSERT_TRUE(tokens.renewed("at-refused", token).ok());
  EXPECT_NE(token, "at-refused");
  EXPECT_EQ(server_.requests().size(), 1U);
  // One renewal is enough for every connection: the next refusal of the old
  // token takes the new one from the file.
  std::string again;
  ASSERT_TRUE(tokens.renewed("at-refused", again).ok());
  EXPECT_EQ(again, token);
  // The count is still one: the file no longer held the refused token, so its newer one was handed
  // out without a request.
  EXPECT_EQ(server_.requests().size(), 1U);
}

class RotatingServerTest : public TokenKeeperTest {
 protected:
  // With rotate set, the server gives out a new refresh token at a refresh, so the stored one has
  // to be replaced as well.
  RotatingServerTest() : TokenKeeperTest({{"refresh_tokens", {"rt-first"}}, {"rotate", true}}) {}
};

TEST_F(RotatingServerTest, ARotatedRefreshTokenIsStoredAtOnceAndUsedForTheNextRefresh) {
  signedIn("at-old", now_ - 1s);
  TokenKeeper tokens = keeper();
  std::string token;
  ASSERT_TRUE(tokens.current(token).ok());
  const std::string rotated = onDisk().refreshToken;
  EXPECT_NE(rotated, "rt-first");

  // Two hours exceed the 3600-second lifetime of the token just obtained, which forces a second
  // refresh.
  now_ += 2h;
  ASSERT_TRUE(tokens.current(token).ok());
  const std::vector<TokenServer::Request> asked = server_.requests();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1].fields["refresh_token"], rotated);
  // The second refresh rotated the token again, and the file must have followed.
  EXPECT_NE(onDisk().refreshToken, rotated);
}

TEST_F(TokenKeeperTest, ARevokedSignInSaysWhatToDoAndANewSignInIsTakenWithoutARestart) {
  // The server knows both tokens but has revoked the first, so only a file written by a new
  // sign-in can succeed.
  server_.setScript({{"refresh_tokens", {"rt-first", "rt-second"}}, {"revoked", {"rt-first"}}});
  signedIn("at-old", now_ - 1s);
  TokenKeeper tokens = keeper();
  std::string token;
  const base::Outcome refused = tokens.current(token);
  EXPECT_TRUE(refused.permanent());
  EXPECT_EQ(refused.reason(), "oauth: office: the sign-in has expired; run trevasse-signin office");
  EXPECT_EQ(refused.reason().find("rt-first"), std::string::npos);

  // trevasse-signin writes the file anew while the station runs.
  ASSERT_TRUE(writeTokenFile(settings_, {.refreshToken = "rt-second"}).ok());
  // The same keeper is asked again. Its earlier permanent refusal must not stick, and because the
  // new file has no access token it has to refresh with rt-second.
  EXPECT_TRUE(tokens.current(token).ok());
}

TEST_F(TokenKeeperTest, AServerThatCannotBeReachedOrFailsItselfIsTriedAgainLater) {
  signedIn("at-old", now_ - 1s);
  std::string token;
  {
    server_.setScript({{"unavailable", true}});
    const base::Outcome failed = keeper().current(token);
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.permanent());
  }
  {
    // A closed port of the loopback address: nothing listens on port 1.
    settings_.tokenEndpoint = "http://127.0.0.1:1/token";
    // A new keeper is made because the endpoint in the settings has just changed.
    const base::Outcome failed = keeper().current(token);
    EXPECT_TRUE(failed.failed());
    EXPECT_FALSE(failed.permanent());
    EXPECT_TRUE(failed.reason().starts_with("oauth: office: token endpoint: ")) << failed.reason();
  }
  // Neither failure may touch the stored refresh token, as the later attempt depends on it.
  EXPECT_EQ(onDisk().refreshToken, "rt-first");
}

TEST_F(TokenKeeperTest, AFailedRefreshWaitsAPauseThatDoublesWithEachFailure) {
  struct Case {
    const char* answer;
    bool permanent;
    const char* why;  // in the reason of each failure
    std::chrono::milliseconds timeout = 60s;
  };
  const Case cases[] = {
      {"status:500", false, "token endpoint: the server answers 500 without tokens"},
      {"refusal", true, "the sign-in has expired; run trevasse-signin office"},
      // The keeper follows no redirect: the token request is not to go anywhere else.
      {"redirect", false, "token endpoint: the server answers 302 without tokens"},
      // Good tokens, but far too many bytes of them to be an answer.
      {"oversized", false, "token endpoint: "},
      {"silent", false, "token endpoint: Operation timed out", 500ms},
      // A token that no mail server takes is refused, not sent as a bearer one.
      {"mac-token", true, "token endpoint: the token is of type \"mac\", not Bearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    MisbehavingEndpoint endpoint(c.answer);
    settings_.tokenEndpoint = endpoint.endpoint();
    settings_.retryBase = 10s;
    settings_.requestTimeout = c.timeout;
    signedIn("at-old", now_ - 1s);
    TokenKeeper tokens = keeper();
    std::string token;
    std::size_t asked = 0;
    for (const std::chrono::seconds pause : {10s, 20s, 40s}) {
      const Clock::time_point failedAt = now_;
      const base::Outcome failure = tokens.current(token);
      ASSERT_TRUE(failure.failed());
      EXPECT_EQ(failure.permanent(), c.permanent);
      EXPECT_NE(failure.reason().find(c.why), std::string::npos) << failure.reason();
      EXPECT_EQ(endpoint.requests(), ++asked);

      // Until the pause is over, every caller (a log-on, a log-in whose
      // token the mail server refused) hears at once why, and until when.
      for (const Clock::time_point during : {failedAt, failedAt + pause - 1s}) {
        now_ = during;
        for (const base::Outcome& waiting :
             {tokens.current(token), tokens.renewed("at-old", token)}) {
          EXPECT_EQ(waiting.reason(), waitingReason(failure, failedAt + pause, now_));
          EXPECT_EQ(waiting.permanent(), c.permanent);
        }
      }
      EXPECT_EQ(endpoint.requests(), asked) << "asked again during a pause of " << pause.count();
      now_ = failedAt + pause;
    }
  }
}

TEST_F(TokenKeeperTest, ThePauseStopsGrowingAtAnHourAndARefreshThatWorksStartsItAfresh) {
  const nlohmann::json down = {{"refresh_tokens", {"rt-first"}}, {"unavailable", true}};
  server_.setScript(down);
  settings_.retryBase = 1000s;
  signedIn("at-old", now_ - 1s);
  TokenKeeper tokens = keeper();
  std::string token;
  const auto failsAndWaits = [&](std::chrono::seconds pause) {
    const base::Outcome failure = tokens.current(token);
    ASSERT_TRUE(failure.failed());
    const Clock::time_point nextTry = now_ + pause;
    now_ = nextTry - 1s;
    EXPECT_EQ(tokens.current(token).reason(), waitingReason(failure, nextTry, now_));
    now_ = nextTry;
  };
  for (const std::chrono::seconds pause : {1000s, 2000s, 3600s, 3600s}) failsAndWaits(pause);
  EXPECT_EQ(server_.requests().size(), 4U);

  server_.setScript({{"refresh_tokens", {"rt-first"}}});
  ASSERT_TRUE(tokens.current(token).ok());
  // Once the new token is due, the next failure waits the base pause again.
  server_.setScript(down);
  now_ += 2h;
  failsAndWaits(1000s);
  EXPECT_TRUE(tokens.current(token).failed());
  EXPECT_EQ(server_.requests().size(), 7U);
}

TEST_F(TokenKeeperTest, EveryKeeperOfTheSignInWaitsThePauseEvenOneMadeAnew) {
  server_.setScript({{"refresh_tokens", {"rt-first"}}, {"unavailable", true}});
  signedIn("at-old", now_ - 1s);
  std::string token;
  const base::Outcome failure = keeper().current(token);
  ASSERT_TRUE(failure.failed());
  // The session makes its keepers anew at each log-on, and the transport may
  // have one of its own for the same sign-in.
  now_ += 1s;
  EXPECT_EQ(keeper().current(token).reason(), waitingReason(failure, now_ + 59s, now_));
  EXPECT_EQ(server_.requests().size(), 1U);

  // Other settings (a profile that was changed) are another sign-in.
  settings_.scope = "smtp";
  EXPECT_EQ(keeper().current(token).reason(), failure.reason());
  EXPECT_EQ(server_.requests().size(), 2U);
}

TEST_F(TokenKeeperTest, ANewSignInIsTakenAtOnceWhileAPauseRuns) {
  server_.setScript({{"refresh_tokens", {"rt-first", "rt-second"}}, {"unavailable", true}});
  signedIn("at-old", now_ - 1s);
  TokenKeeper tokens = keeper();
  std::string token;
  ASSERT_TRUE(tokens.current(token).failed());
  server_.setScript({{"refresh_tokens", {"rt-first", "rt-second"}}});
  now_ += 1s;
  // The server is back, but the file is as the failed refresh found it.
  EXPECT_TRUE(tokens.current(token).failed());
  EXPECT_EQ(server_.requests().size(), 1U);

  // trevasse-signin writes a new sign-in, whose access token is still to come.
  ASSERT_TRUE(writeTokenFile(settings_, {.refreshToken = "rt-second"}).ok());
  ASSERT_TRUE(tokens.current(token).ok());
  const std::vector<TokenServer::Request> asked = server_.requests();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1].fields["refresh_token"], "rt-second");
  EXPECT_EQ(onDisk().accessToken, token);
}

TEST_F(TokenKeeperTest, PlainHttpIsRefusedAwayFromTheLoopbackAddress) {
  // An expired token keeps the keeper from answering out of the file, so the endpoint has to be
  // judged.
  signedIn("at-old", now_ - 1s);
  std::string token;
  // Plain http fails for a remote host and also for the name localhost, so only the numeric
  // loopback address is excepted. The ftp case shows that this address does not excuse another
  // scheme.
  for (const char* endpoint :
       {"http://auth.example.com/token", "http://localhost:8080/token", "ftp://127.0.0.1/token"}) {
    SCOPED_TRACE(endpoint);
    settings_.tokenEndpoint = endpoint;
    const base::Outcome refused = keeper().current(token);
    EXPECT_TRUE(refused.permanent());
    EXPECT_NE(refused.reason().find("must be https://"), std::string::npos) << refused.reason();
  }
}

}  // namespace
}  // namespace trevasse::oauth
