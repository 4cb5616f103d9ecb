// The log-on with an OAuth 2.0 access token against the real Dovecot, whose
// oauth2 password database asks the scripted authorization server
// (tests/support/oauth) about every token it is shown (RFC 7662
// introspection): a token that is active logs on in the mechanism the server
// offers, and one that is not any more is renewed once from the refresh token.

#include <gtest/gtest.h>

#include "ImapTestSupport.h"
#include "mailstore/imap/ImapConnection.h"
#include "model/MessagingError.h"
#include "oauth/TokenKeeper.h"
#include "support/TempDir.h"
#include "support/oauth/TokenServer.h"

namespace trevasse::mailstore::imap {
namespace {

using testing::DovecotServer;
using testing::readFile;
using testing::TempDir;
using testing::TokenServer;
using namespace std::chrono_literals;

class DovecotOAuth : public ::testing::Test {
 protected:
  DovecotOAuth() {
    isolateEnvironment(dir_.path());
    settings_.profileName = "office";
    settings_.tokenEndpoint = tokens_.endpoint("/token");
    settings_.clientId = "station";
    settings_.tokenFile = dir_ / "office.tokens";
  }

  // A Dovecot that takes tokens in `mechanisms` ("oauthbearer xoauth2").
  DovecotServer& serverOffering(const std::string& mechanisms) {
    dovecot_ = std::make_unique<DovecotServer>(
        dir_ / "dovecot",
        DovecotServer::Options{.introspectionUrl = tokens_.endpoint("/introspect"),
                               .tokenMechanisms = mechanisms});
    dovecot_->deliver("From: Ann <ann@example.com>\r\nSubject: one\r\n\r\nHello.\r\n");
    return *dovecot_;
  }

  // The token file as a sign-in left it, its access token good for an hour
  // as far as the station knows.
  void signedIn(const std::string& accessToken) {
    ASSERT_TRUE(oauth::writeTokenFile(settings_, {.refreshToken = "rt-first",
                                                  .accessToken = accessToken,
                                                  .accessExpiry = oauth::Clock::now() + 1h})
                    .ok());
  }

  std::size_t unreadAfterLogOn() {
    ImapOptions options = optionsFor(plainUrl(*dovecot_), "");
    options.tokens = std::make_shared<oauth::TokenKeeper>(settings_);
    ImapConnection connection(std::move(options));
    return connection.listMessages().messages.size();
  }

  [[nodiscard]] std::string serverLog() const { return readFile(dovecot_->logFile()); }

  TempDir dir_;
  TokenServer tokens_{{{"refresh_tokens", {"rt-first"}}, {"access_tokens", {"at-signed-in"}}}};
  oauth::OAuthSettings settings_;
  std::unique_ptr<DovecotServer> dovecot_;
};

TEST_F(DovecotOAuth, AnActiveTokenLogsOnInEachMechanismTheServerOffers) {
  struct Case {
    const char* offered;
    const char* used;  // as Dovecot logs it
  };
  for (const Case& c :
       {Case{"oauthbearer xoauth2", "method=OAUTHBEARER"}, Case{"xoauth2", "method=XOAUTH2"}}) {
    SCOPED_TRACE(c.offered);
    dovecot_.reset();
    std::filesystem::remove_all(dir_ / "dovecot");
    serverOffering(c.offered);
    signedIn("at-signed-in");
    EXPECT_EQ(unreadAfterLogOn(), 1U);
    EXPECT_NE(serverLog().find("Login: user=<fax>, " + std::string(c.used)), std::string::npos)
        << serverLog();
  }
  // Dovecot asked the introspection endpoint; the token endpoint was never needed.
  EXPECT_EQ(tokens_.requests("/introspect").size(), 2U);
  EXPECT_TRUE(tokens_.requests("/token").empty());
}

TEST_F(DovecotOAuth, ATokenNoLongerActiveIsRenewedOnceAndTheRenewedOneLogsOn) {
  serverOffering("oauthbearer xoauth2");
  signedIn("at-withdrawn");  // the station thinks it good; the server knows better
  EXPECT_EQ(unreadAfterLogOn(), 1U);
  ASSERT_EQ(tokens_.requests("/token").size(), 1U);
  EXPECT_EQ(tokens_.requests("/token")[0].fields["grant_type"], "refresh_token");
  oauth::Tokens stored;
  ASSERT_TRUE(oauth::readTokenFile(settings_, stored).ok());
  EXPECT_EQ(stored.accessToken, "at-1");
  std::vector<std::string> shown;
  for (const auto& request : tokens_.requests("/introspect"))
    shown.push_back(request.fields["token"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"at-withdrawn", "at-1"}));
}

TEST_F(DovecotOAuth, ASignInTheAuthorizationServerRevokedEndsInWordsAndNamesNoToken) {
  serverOffering("oauthbearer xoauth2");
  tokens_.setScript({{"refresh_tokens", {"rt-first"}}, {"revoked", {"rt-first"}}});
  signedIn("at-withdrawn");
  try {
    unreadAfterLogOn();
    FAIL() << "logged on";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
    EXPECT_EQ(std::string(error.what()),
              "oauth: office: the sign-in has expired; run trevasse-signin office");
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
