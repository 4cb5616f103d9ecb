// The log-on with an OAuth 2.0 access token: the SASL bytes on the wire for
// each mechanism a server may offer, one renewal after a refusal, and a
// sign-in the authorization server no longer takes. The IMAP peer is the
// scripted server of tests/support/imap-hostile; the tokens come from the
// scripted authorization server of tests/support/oauth.

#include <gtest/gtest.h>

#include "ImapTestSupport.h"
#include "mailstore/imap/ImapConnection.h"
#include "model/MessagingError.h"
#include "oauth/TokenKeeper.h"
#include "support/TempDir.h"
#include "support/imap-hostile/HostileServer.h"
#include "support/oauth/TokenServer.h"

namespace trevasse::mailstore::imap {
namespace {

using testing::HostileImapServer;
using testing::readFile;
using testing::TempDir;
using testing::TokenServer;
using testing::writeFile;
using namespace std::chrono_literals;

class ImapOAuthTest : public ::testing::Test {
 protected:
  ImapOAuthTest() : server_(nlohmann::json{{"refresh_tokens", {"rt-first"}}}) {
    settings_.profileName = "office";
    settings_.tokenEndpoint = server_.endpoint("/token");
    settings_.clientId = "station";
    settings_.tokenFile = dir_ / "office.tokens";
  }

  // The token file as a sign-in left it, with an access token good for an hour.
  void signedIn(const std::string& accessToken) {
    ASSERT_TRUE(oauth::writeTokenFile(settings_, {.refreshToken = "rt-first",
                                                  .accessToken = accessToken,
                                                  .accessExpiry = oauth::Clock::now() + 1h})
                    .ok());
  }

  // Logs on to the scenario, which takes `accepted`, and lists the folder.
  std::string logOn(const std::string& scenario, const std::string& accepted) {
    writeFile(commandLog() + ".tokens", accepted + "\n");
    imap_ = std::make_unique<HostileImapServer>(scenario, commandLog());
    ImapOptions options =
        optionsFor("imap://fax@127.0.0.1:" + std::to_string(imap_->port()) + "/INBOX", "");
    options.tokens = std::make_shared<oauth::TokenKeeper>(settings_);
    ImapConnection connection(std::move(options));
    return std::to_string(connection.listMessages().messages.size()) + " unread";
  }
  // The error of a log-on that must fail.
  model::MessagingError refusedLogOn(const std::string& scenario, const std::string& accepted) {
    try {
      const std::string listed = logOn(scenario, accepted);
      ADD_FAILURE() << "the log-on went through: " << listed;
    } catch (const model::MessagingError& error) {
      return error;
    }
    return model::MessagingError("(none)");
  }
  [[nodiscard]] std::string commandLog() const { return (dir_ / "commands").string(); }
  // The token log-ins the IMAP server saw, one line each.
  [[nodiscard]] std::string logIns() const { return readFile(commandLog() + ".auth"); }

  TokenServer server_;
  TempDir dir_;
  oauth::OAuthSettings settings_;
  std::unique_ptr<HostileImapServer> imap_;
};

TEST_F(ImapOAuthTest, TheTokenGoesOutInTheMechanismTheServerPrefers) {
  struct Case {
    const char* scenario = "";
    const char* initialResponse = "";
  };
  for (const Case& c : {
           Case{.scenario = "xoauth2",
          .initialResponse = R"(b'user=fax\x01auth=Bearer at-good\x01\x01')"},
           Case{.scenario = "oauthbearer",
           .initialResponse = R"(b'n,a=fax,\x01auth=Bearer at-good\x01\x01')"},
           Case{.scenario = "xoauth2-no-sasl-ir",
           .initialResponse = R"(b'user=fax\x01auth=Bearer at-good\x01\x01')"},
       }) {
    SCOPED_TRACE(c.scenario);
    std::filesystem::remove(commandLog() + ".auth");
    signedIn("at-good");
    EXPECT_EQ(logOn(c.scenario, "at-good"), "3 unread");
    EXPECT_EQ(logIns(), std::string(c.initialResponse) + "\n");
  }
  // A good token needs no word with the authorization server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImapOAuthTest, ARefusedTokenIsRenewedOnceAndTheNewOneLogsOn) {
  signedIn("at-stale");
  // The scripted authorization server numbers what it issues: at-1 first.
  EXPECT_EQ(logOn("xoauth2", "at-1"), "3 unread");
  EXPECT_EQ(logIns(),
            "b'user=fax\\x01auth=Bearer at-stale\\x01\\x01' ''\n"
            "b'user=fax\\x01auth=Bearer at-1\\x01\\x01'\n");
  ASSERT_EQ(server_.requests().size(), 1U);
  oauth::Tokens stored;
  ASSERT_TRUE(oauth::readTokenFile(settings_, stored).ok());
  EXPECT_EQ(stored.accessToken, "at-1");
}

TEST_F(ImapOAuthTest, AnOAuthBearerRefusalIsAnsweredAsItsRfcSaysAndASecondRefusalIsFinal) {
  signedIn("at-stale");
  const model::MessagingError error = refusedLogOn("oauthbearer", "nothing-it-gets");
  EXPECT_TRUE(error.permanent());
  const std::string text = error.what();
  EXPECT_TRUE(text.starts_with("imap: fax@127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with(": log-in refused: Invalid credentials")) << text;
  EXPECT_EQ(text.find("at-"), std::string::npos) << text;
  // The client answers each error challenge with a lone 0x01 (AQ==).
  EXPECT_EQ(logIns(),
            "b'n,a=fax,\\x01auth=Bearer at-stale\\x01\\x01' 'AQ=='\n"
            "b'n,a=fax,\\x01auth=Bearer at-1\\x01\\x01' 'AQ=='\n");
}

TEST_F(ImapOAuthTest, ASignInTheServerNoLongerTakesSaysWhatToDoAndNamesNoToken) {
  server_.setScript({{"refresh_tokens", {"rt-first"}}, {"revoked", {"rt-first"}}});
  signedIn("at-stale");
  const model::MessagingError error = refusedLogOn("xoauth2", "at-1");
  EXPECT_TRUE(error.permanent());
  EXPECT_EQ(std::string(error.what()),
            "oauth: office: the sign-in has expired; run trevasse-signin office");
}

TEST_F(ImapOAuthTest, AServerWithoutATokenMechanismIsRefusedBeforeAnyTokenGoesOut) {
  signedIn("at-good");
  const model::MessagingError error = refusedLogOn("well-behaved", "at-good");
  EXPECT_TRUE(error.permanent());
  EXPECT_NE(std::string(error.what()).find("offers neither OAUTHBEARER nor XOAUTH2"),
            std::string::npos)
      << error.what();
  EXPECT_FALSE(std::filesystem::exists(commandLog() + ".auth"));
}

}  // namespace
}  // namespace trevasse::mailstore::imap
