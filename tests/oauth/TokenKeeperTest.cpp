/*
 * Checks when a token keeper answers from the token file and when it asks the token endpoint,
 * using a scripted server and a clock that the tests move by hand. A test first writes a token
 * file through signedIn(), then makes a keeper and asks it for a token. The access token's expiry
 * against now_ decides whether a request is needed. Results are judged by the token returned, the
 * requests the server counted and what is on disk afterwards, since the file is what carries a
 * renewal on to later calls.
 */
#include <gtest/gtest.h>

#include "oauth/TokenKeeper.h"
#include "support/TempDir.h"
#include "support/oauth/TokenServer.h"

namespace trevasse::oauth {
namespace {

using testing::TempDir;
using testing::TokenServer;
using namespace std::chrono_literals;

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
