// The real program on a mailbox that takes OAuth 2.0 access tokens only:
// trevasse-signin runs the device sign-in against the scripted authorization
// server (tests/support/oauth), then the station reads faxes from a real
// Dovecot whose oauth2 password database asks that server about each token
// (RFC 7662 introspection) and forwards the copies through aiosmtpd, which
// asks it too. The tokens live 63 s and the station renews one that has less
// than a minute left, so within a few seconds every use needs a renewal; the
// server hands out a new refresh token with each one and refuses the old.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "oauth/TokenFile.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/cups/PrivateCups.h"
#include "support/dovecot/DovecotServer.h"
#include "support/oauth/TokenServer.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

using testing::faxFromGateway;
using namespace std::chrono_literals;

TEST(OAuthProgram, SignedInOnceTheStationPrintsAndForwardsEveryFaxAcrossRenewedTokens) {
  const testing::TempDir root;
  testing::TokenServer tokens({{"interval", 1},
                               {"device_answers", {"authorization_pending", "grant"}},
                               {"rotate", true},
                               {"expires_in", 63}});
  testing::DovecotServer dovecot(root / "dovecot",
                                 {.introspectionUrl = tokens.endpoint("/introspect")});
  // aiosmtpd offers AUTH only once the connection is secured.
  testing::makeTestCertificates(root / "certificates");
  testing::SmtpTestServer smtp(root / "certificates" / "good.pem",
                               root / "certificates" / "good.key");
  smtp.acceptTokensActiveAt(tokens.endpoint("/introspect"));
  testing::PrivateCups cups;
  const testing::IsolatedHome home(root / "env", cups.socket());

  writeFile(home.settingsFolder() / "Trevasse.ini",
            testing::trevasseIni({.forward = true, .interval = 300, .names = "Ann Example"}));
  writeFile(root / "contacts.vcf", testing::vCards({{"Ann Example", "ann@example.com"}}));
  writeFile(home.settingsFolder() / "profiles.ini",
            testing::profilesIni(
                {.store = "imap://fax@127.0.0.1:" + std::to_string(dovecot.imapPort()) + "/INBOX",
                 .transport = smtp.url("127.0.0.1", "fax"),
                 .from = "Front desk fax <fax-station@example.com>",
                 .addressBook = root / "contacts.vcf",
                 .outbox = "maildir:" + (root / "Outbox").string(),
                 .sent = "maildir:" + (root / "Sent").string(),
                 .extra = "Auth=oauth2\nOAuth2TokenEndpoint=" + tokens.endpoint("/token") +
                          "\nOAuth2DeviceEndpoint=" + tokens.endpoint("/device") +
                          "\nOAuth2ClientId=station\nOAuth2Scope=mail\n"
                          "OAuth2TokenFile=~/station.tokens\nCAFile=" +
                          (root / "certificates" / "ca.pem").string() + "\n"}));
  const oauth::OAuthSettings tokenFile{.profileName = "Station",
                                       .tokenFile = home.home() / "station.tokens"};
  const auto stored = [&tokenFile] {
    oauth::Tokens read;
    EXPECT_TRUE(oauth::readTokenFile(tokenFile, read).ok());
    return read;
  };

  // The sign-in, as the person setting the station up runs it.
  const std::filesystem::path signInLog = root / "signin.log";
  testing::ChildProgram signIn({TREVASSE_SIGNIN_PROGRAM, "Station"},
                               testing::programEnvironment(home),
                               testing::ChildOutput::appendedTo(signInLog));
  const int signedIn = signIn.wait();
  ASSERT_TRUE(WIFEXITED(signedIn) && WEXITSTATUS(signedIn) == 0) << readFile(signInLog);
  const std::string firstRefreshToken = stored().refreshToken;

  const auto fax = [](const std::string& subject) {
    return testing::internetForm(
        faxFromGateway(subject, {{"order.pdf", "application/pdf", pdfShowing(subject)}}));
  };
  // Waits until the access token in the file has less than the station's
  // minute of margin left, so that its next use needs a renewal.
  const auto tokenDue = [&] {
    const oauth::Clock::time_point expiry = stored().accessExpiry;
    testing::waitFor([&] { return oauth::Clock::now() > expiry - 60s; },
                     "the access token to come within a minute of its end", 30s);
  };
  dovecot.deliver(fax("Fax one"));

  const std::filesystem::path log = root / "trevasse.log";
  testing::ChildProgram program({TREVASSE_PROGRAM}, testing::programEnvironment(home),
                                testing::ChildOutput::appendedTo(log));
  program.waitWhileRunning([&] { return smtp.received().size() == 1; }, "the first fax's copy");

  // During the run: a fax whose copy needs a renewed token, then the mail
  // server restarted, so that the store logs on again with one.
  tokenDue();
  dovecot.deliver(fax("Fax two"));
  program.waitWhileRunning([&] { return smtp.received().size() == 2; }, "the second fax's copy");
  tokenDue();
  dovecot.stop();
  dovecot.start();
  dovecot.deliver(fax("Fax three"));
  program.waitWhileRunning([&] { return smtp.received().size() == 3; }, "the third fax's copy");
  program.waitWhileRunning(
      [&] {
        const auto flags = dovecot.flagsByUid();
        return flags.size() == 3 && std::all_of(flags.begin(), flags.end(), [](const auto& f) {
                 return f.second.find("\\Seen") != std::string::npos;
               });
      },
      "all three faxes marked read on the server");
  const int status = program.end(SIGTERM);
  const std::string output = readFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                             << output;

  // Nothing lost, nothing twice: each fax printed once and forwarded once.
  std::multiset<std::string> subjects;
  for (const auto& copy : smtp.received()) {
    subjects.insert(readCopy(copy.content).subject);
    EXPECT_EQ(copy.login, "fax");
  }
  // Each copy went with a token the server took at the first try.
  EXPECT_EQ(smtp.tokenLogIns().find("refused"), std::string::npos) << smtp.tokenLogIns();
  EXPECT_EQ(subjects, (std::multiset<std::string>{"Fax one", "Fax two", "Fax three"}));
  EXPECT_EQ(cups.jobs().size(), 3U) << output;

  // Every renewal used the refresh token that the one before it handed out,
  // and the file holds the newest: no renewal was refused, none lost.
  std::vector<std::string> used;
  for (const auto& request : tokens.requests("/token")) {
    if (request.fields["grant_type"] == "refresh_token")
      used.push_back(request.fields["refresh_token"]);
  }
  ASSERT_GE(used.size(), 2U) << output;
  EXPECT_EQ(used.front(), firstRefreshToken);
  EXPECT_EQ(std::set<std::string>(used.begin(), used.end()).size(), used.size())
      << "a refresh token was used twice";
  EXPECT_NE(stored().refreshToken, firstRefreshToken);
  EXPECT_EQ(std::find(used.begin(), used.end(), stored().refreshToken), used.end())
      << "the stored refresh token is one already spent";
  // Neither the sign-in nor the station shows a token.
  std::vector<std::string> secrets = used;
  secrets.insert(secrets.end(), {stored().refreshToken, stored().accessToken});
  for (const std::string& text : {output, readFile(signInLog)}) {
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace trevasse::e2e_forward
