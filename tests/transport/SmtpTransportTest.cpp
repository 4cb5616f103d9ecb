// SMTP against a real server: aiosmtpd, started by this test program on a
// free port of 127.0.0.1, keeps what it accepts with its envelope.

#include <gtest/gtest.h>

#include <memory>

#include "MailFixtures.h"
#include "MailReader.h"
#include "mailstore/transport/OutgoingMail.h"
#include "mailstore/transport/SmtpTransport.h"
#include "oauth/TokenKeeper.h"
#include "support/oauth/TokenServer.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::mailstore::transport {
namespace {

using testing::MailReader;
using testing::SmtpTestServer;
using testing::TempDir;

const std::string& kMessage = testing::kPlainMessage;

// Makes a new SmtpTransport for each call, so no connection or state from one send can influence
// the next. The default settings carry no password, no authority file and no token keeper.
base::Outcome sendTo(const std::string& url, const std::string& from,
                     const std::vector<std::string>& to, std::string_view message,
                     TransportSettings settings = {}) {
  return SmtpTransport(url, std::move(settings)).send(from, to, message);
}

// The tests of this suite share one server without a certificate, started once. What the server
// accepted adds up over the suite, so tests look at arrived() and not at the full list.
class PlainSmtp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<SmtpTestServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // Replies scripted by an earlier test would otherwise still refuse the mail of this one.
    server_->clearReplies();
    before_ = server_->received().size();
  }
  // What arrived since the test began.
  static std::vector<SmtpTestServer::Received> arrived() {
    // Drops the first before_ entries from a copy of the list: with 3 mails at the start of the
    // test and 4 now, the fourth is returned. This holds as long as the server's list does nothing
    // but grow during the suite.
    auto all = server_->received();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before_));
    return all;
  }

  static std::unique_ptr<SmtpTestServer> server_;
  static std::size_t before_;
};
std::unique_ptr<SmtpTestServer> PlainSmtp::server_;
std::size_t PlainSmtp::before_ = 0;

// Takes the whole path: build, send, then parse what the server kept. Comparing the attachments
// byte for byte shows that neither the transfer encoding nor SMTP's treatment of lines and dots
// altered them.
TEST_F(PlainSmtp, ACopyArrivesWithItsEnvelopeAndByteIdenticalAttachments) {
  TempDir dir;
  const OutgoingMail mail = testing::richCopy(dir);
  const base::Outcome result =
      sendTo(server_->url(), mail.from.address, envelopeRecipients(mail), buildMessage(mail));
  ASSERT_TRUE(result.ok()) << result.reason();

  const auto received = arrived();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].mailFrom, "fax@example.com");
  EXPECT_EQ(received[0].recipients,
            (std::vector<std::string>{"ann@example.com", "bernd@example.org"}));
  // The URL names no user and the settings hold no password, so the copy has to go without a
  // log-in.
  EXPECT_EQ(received[0].login, "");

  MailReader reader(received[0].content);
  ASSERT_TRUE(reader.parsed());
  EXPECT_EQ(reader.subject(), mail.subject);
  EXPECT_EQ(reader.messageId(), mail.messageId);
  EXPECT_EQ(reader.header("X-Loop"), "fax@example.com");
  const auto attachments = reader.attachments();
  ASSERT_EQ(attachments.size(), 2U);
  EXPECT_EQ(attachments[0]->fileName, "invoice.pdf");
  EXPECT_EQ(attachments[0]->content, testing::smallPdf());
  EXPECT_EQ(attachments[1]->fileName, "Übersicht März.tif");
  EXPECT_EQ(attachments[1]->content, testing::tiffWithEveryByte());
}

// SMTP ends the data at a line with a single dot, so a sender doubles a leading dot and the server
// removes the extra one. Comparing the full text would reveal a transfer cut short, a dot left
// doubled and a line end without its CR.
TEST_F(PlainSmtp, LinesOfTheMessageArriveUnchangedWithCrLf) {
  ASSERT_TRUE(sendTo(server_->url(), "fax@example.com", {"ann@example.com"}, kMessage).ok());
  const auto received = arrived();
  ASSERT_EQ(received.size(), 1U);
  // A line holding a lone dot must not end the transfer early.
  EXPECT_EQ(received[0].content,
            "From: fax@example.com\r\nTo: ann@example.com\r\nSubject: hello\r\n\r\nline "
            "one\r\n.\r\nline three\r\n");
}

// Repeats the header check of the message tests across a real transfer, where a stray line break
// would also meet the server's own parsing. The envelope is taken from the recipients and not from
// the header text, so it has to stay at two addresses.
TEST_F(PlainSmtp, ASubjectAndADisplayNameWithLineBreaksArriveAsOneHeaderEach) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  mail.subject = "Hi\r\nBcc: evil@x";
  mail.from.name = "Station\r\nBcc: evil2@x\r\nX-Forged: yes";
  ASSERT_TRUE(
      sendTo(server_->url(), mail.from.address, envelopeRecipients(mail), buildMessage(mail)).ok());

  const auto received = arrived();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].recipients,
            (std::vector<std::string>{"ann@example.com", "bernd@example.org"}));
  MailReader reader(received[0].content);
  EXPECT_EQ(reader.headerCount("Subject"), 1);
  EXPECT_EQ(reader.headerCount("From"), 1);
  EXPECT_EQ(reader.headerCount("Bcc"), 0);
  EXPECT_EQ(reader.headerCount("X-Forged"), 0);
  EXPECT_EQ(testing::linesStartingWith(received[0].content, "Bcc:"), 0);
  EXPECT_EQ(reader.subject(), mail.subject);
  EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_FROM).at(0).name, mail.from.name);
}

// The first digit of the reply decides: 5xx is permanent, 4xx may be tried again. Both are tried
// at the sender, recipient and data stages, because a refusal at any of them has to end the send
// with the same distinction.
TEST_F(PlainSmtp, RepliesDecideWhetherAFailureIsPermanent) {
  struct Case {
    const char* stage{};
    const char* reply{};
    bool permanent{};
  };
  for (const Case& c :
       {Case{.stage = "rcpt", .reply = "550 5.1.1 no such user", .permanent = true},
        Case{.stage = "rcpt", .reply = "451 4.3.0 try again later", .permanent = false},
        Case{.stage = "mail", .reply = "553 5.7.1 sender refused", .permanent = true},
        Case{.stage = "mail", .reply = "421 4.3.2 shutting down", .permanent = false},
        Case{.stage = "data", .reply = "554 5.6.0 message refused", .permanent = true},
        Case{.stage = "data", .reply = "452 4.3.1 out of storage", .permanent = false}}) {
    // Replies belong to a stage. Without this, the 421 set for the mail stage could still answer
    // in the data cases, as the sender is announced before the data, and the 554 would never be
    // reached.
    server_->clearReplies();
    server_->replyAt(c.stage, c.reply);
    const base::Outcome result =
        sendTo(server_->url(), "fax@example.com", {"ann@example.com", "bob@example.com"}, kMessage);
    // Checked separately because permanent() being false does not by itself tell a transient
    // failure from a success.
    EXPECT_TRUE(result.failed()) << c.stage << " " << c.reply;
    EXPECT_EQ(result.permanent(), c.permanent)
        << c.stage << " " << c.reply << ": " << result.reason();
    EXPECT_EQ(result.reason().rfind("send: 127.0.0.1: ", 0), 0U) << result.reason();
  }
  EXPECT_TRUE(arrived().empty());
}

TEST_F(PlainSmtp, ARefusedRecipientStopsTheWholeCopy) {
  // Nobody gets a copy that some of its recipients would miss; sent again,
  // it then reaches all of them exactly once.
  server_->replyAt("rcpt", "550 5.1.1 no such user");
  EXPECT_TRUE(
      sendTo(server_->url(), "fax@example.com", {"ann@example.com", "bob@example.com"}, kMessage)
          .permanent());
  EXPECT_TRUE(arrived().empty());
}

TEST_F(PlainSmtp, AHostileEnvelopeIsRefusedBeforeConnecting) {
  for (const std::vector<std::string>& recipients :
       {std::vector<std::string>{"ann@example.com", "-oQ@example.com"},
        std::vector<std::string>{"ann@example.com>\r\nRCPT TO:<evil@x"},
        std::vector<std::string>{}}) {
    const base::Outcome result = sendTo(server_->url(), "fax@example.com", recipients, kMessage);
    EXPECT_TRUE(result.permanent()) << result.reason();
  }
  EXPECT_TRUE(arrived().empty());
}

TEST_F(PlainSmtp, PlainSmtpToAHostNameIsRefusedEvenWhenItIsLocal) {
  // "localhost" reaches this very server, but only a literal loopback
  // address is trusted to stay on the machine: without STARTTLS nothing goes.
  const base::Outcome result =
      sendTo(server_->url("localhost"), "fax@example.com", {"ann@example.com"}, kMessage);
  // Comparing with a complete Outcome fixes the failure as permanent and its reason word for word.
  EXPECT_EQ(result,
            base::Outcome::permanent("send: localhost: the server does not offer STARTTLS"));
  EXPECT_TRUE(arrived().empty());
}

// Uses a server of its own rather than the PlainSmtp fixture, because stopping the shared one
// would break the other tests of that suite.
TEST(Smtp, AServerThatIsDownIsATransientFailure) {
  auto server = std::make_unique<SmtpTestServer>();
  // Read while the server is still running, so that the address tried afterwards is the one it had
  // been listening on.
  const std::string url = server->url();
  server->stop();
  const base::Outcome result = sendTo(url, "fax@example.com", {"ann@example.com"}, kMessage);
  EXPECT_EQ(result.kind(), base::Outcome::Kind::Transient) << result.reason();
  EXPECT_EQ(result.reason().rfind("send: 127.0.0.1: ", 0), 0U) << result.reason();
}

// A private certificate authority and a server certificate for "localhost"
// only, made by openssl for this test run.
class Certificates {
 public:
  // The three steps depend on each other: the authority's key and certificate, then the server's
  // key and signing request, then the signing, which reads the results of both. The keys are
  // written without a passphrase (-nodes), so nothing stops to ask for one.
  Certificates() {
    const auto env = testing::isolatedEnvironment(dir_ / "env");
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Trevasse Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")},
        env);
    run({"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", path("server.key"),
         "-out", path("server.csr")},
        env);
    // Without "-copy_extensions copy" the name put into the request as subjectAltName would not
    // reach the certificate, and a check for "localhost" would have no such entry to match.
    run({"/usr/bin/openssl", "x509", "-req", "-days", "2", "-in", path("server.csr"), "-CA",
         path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial", "-copy_extensions", "copy",
         "-out", path("server.pem")},
        env);
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  static void run(std::vector<std::string> argv, const std::vector<std::string>& env) {
    const pid_t pid = testing::spawnProgram(argv, env, true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a program
    // ended by a signal counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("test: openssl failed");
  }
  // Members are initialised before the constructor's body runs, so the directory is ready for the
  // first openssl call although it is declared last.
  TempDir dir_;
};

// One server with a certificate and a required password serves all tests of the suite. There is no
// reset between tests, so each compares the number of received mails with the number it saw before
// sending.
class StartTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = std::make_unique<Certificates>();
    server_ = std::make_unique<SmtpTestServer>(certificates_->path("server.pem"),
                                               certificates_->path("server.key"));
    server_->requirePassword("s3cret-pass");
  }
  static void TearDownTestSuite() {
    // The server goes first, as it was started with files that belong to certificates_.
    server_.reset();
    certificates_.reset();
  }
  // Settings that should succeed as they are; tests change one thing to make them fail. Without an
  // argument they hold the password the server requires.
  static TransportSettings trusting(std::string password = "s3cret-pass") {
    TransportSettings settings;
    // The password is handed over as a function. The text is moved into the lambda, which then
    // owns it, because a reference to the parameter would dangle once this function returns.
    settings.password = [password = std::move(password)] { return password; };
    settings.caFile = certificates_->path("ca.pem");
    return settings;
  }

  static std::unique_ptr<Certificates> certificates_;
  static std::unique_ptr<SmtpTestServer> server_;
};
std::unique_ptr<Certificates> StartTls::certificates_;
std::unique_ptr<SmtpTestServer> StartTls::server_;

// The user name comes from the URL and the password from the settings; the login the server
// recorded shows that the two were brought together.
TEST_F(StartTls, LogsInOverStartTlsWithThePrivateAuthority) {
  const auto before = server_->received().size();
  const base::Outcome result = sendTo(server_->url("localhost", "fax"), "fax@example.com",
                                      {"ann@example.com"}, kMessage, trusting());
  ASSERT_TRUE(result.ok()) << result.reason();
  const auto received = server_->received();
  ASSERT_EQ(received.size(), before + 1);
  EXPECT_EQ(received.back().login, "fax");
  EXPECT_EQ(received.back().recipients, (std::vector<std::string>{"ann@example.com"}));
}

TEST_F(StartTls, RefusesWhatCannotBeTrusted) {
  struct Case {
    const char* what{};
    std::string url{};
    TransportSettings settings{};
    std::string reasonStart{};
  };
  // Has the right password but no caFile, so the certificate is the one thing left that can fail.
  TransportSettings systemOnly;
  systemOnly.password = [] { return std::string("s3cret-pass"); };
  TransportSettings missingCa = trusting();
  missingCa.caFile = "/nonexistent/ca.pem";
  const Case cases[] = {
      {.what = "an authority the system does not know",
       .url = server_->url("localhost", "fax"),
       .settings = systemOnly,
       .reasonStart = "send: localhost: certificate refused: "},
      // The certificate names "localhost", not the address: even on
      // loopback, a server that offers TLS must prove its name.
      {.what = "a certificate for another name",
       .url = server_->url("127.0.0.1", "fax"),
       .settings = trusting(),
       .reasonStart = "send: 127.0.0.1: certificate refused: "},
      {.what = "a wrong password",
       .url = server_->url("localhost", "fax"),
       .settings = trusting("wrong"),
       .reasonStart = "send: localhost: "},
      {.what = "an unreadable authority file",
       .url = server_->url("localhost", "fax"),
       .settings = missingCa,
       .reasonStart = "send: /nonexistent/ca.pem: cannot read the certificate authority file"},
  };
  const auto before = server_->received().size();
  for (const auto& c : cases) {
    const base::Outcome result =
        sendTo(c.url, "fax@example.com", {"ann@example.com"}, kMessage, c.settings);
    EXPECT_TRUE(result.permanent()) << c.what << ": " << result.reason();
    // Only the beginning is compared. For the wrong password that is just the host, while the
    // unreadable authority file is named in place of the host.
    EXPECT_EQ(result.reason().rfind(c.reasonStart, 0), 0U) << c.what << ": " << result.reason();
    // Neither the accepted password nor the wrong one that was tried may appear in a reason.
    EXPECT_EQ(result.reason().find("s3cret"), std::string::npos);
    EXPECT_EQ(result.reason().find("wrong"), std::string::npos);
  }
  EXPECT_EQ(server_->received().size(), before);
}

// The log-on with an OAuth 2.0 access token, kept by the token file of a
// sign-in and renewed at the scripted authorization server.
class StartTlsWithToken : public StartTls {
 protected:
  // authorization_ is already running here, since members are initialised before this body, so its
  // endpoint can be asked for. It is new for each test, whereas the SMTP server is shared with the
  // rest of the suite.
  StartTlsWithToken() {
    oauth_.profileName = "office";
    oauth_.tokenEndpoint = authorization_.endpoint("/token");
    oauth_.clientId = "station";
    oauth_.tokenFile = dir_ / "office.tokens";
  }
  // Stores a sign-in with the given access token, then sends with a TokenKeeper that works from
  // that file. The expiry lies an hour ahead, so the clock gives no reason to renew: any renewal
  // seen in these tests was caused by the server refusing the token.
  base::Outcome sendWithToken(const std::string& accessToken) {
    // An EXPECT, because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(
        oauth::writeTokenFile(oauth_, {.refreshToken = "rt-first",
                                       .accessToken = accessToken,
                                       .accessExpiry = oauth::Clock::now() + std::chrono::hours(1)})
            .ok());
    TransportSettings settings = trusting("");
    settings.tokens = std::make_shared<oauth::TokenKeeper>(oauth_);
    return sendTo(server_->url("localhost", "fax"), "fax@example.com", {"ann@example.com"},
                  kMessage, settings);
  }

  testing::TokenServer authorization_{nlohmann::json{{"refresh_tokens", {"rt-first"}}}};
  TempDir dir_;
  oauth::OAuthSettings oauth_;
};

TEST_F(StartTlsWithToken, TheCopyGoesOutWithTheAccessTokenAndNoPassword) {
  server_->acceptTokens({"at-good"});
  const auto before = server_->received().size();
  const base::Outcome result = sendWithToken("at-good");
  ASSERT_TRUE(result.ok()) << result.reason();
  // The log shows the log-in the way Python prints bytes, so "\\x01" stands here for the four
  // visible characters of the separator between the fields.
  EXPECT_EQ(server_->tokenLogIns(), "b'user=fax\\x01auth=Bearer at-good\\x01\\x01' accepted\n");
  const auto received = server_->received();
  ASSERT_EQ(received.size(), before + 1);
  EXPECT_EQ(received.back().login, "fax");
  // A token that is accepted must not cost a request to the authorization server.
  EXPECT_TRUE(authorization_.requests().empty());
}

// The stored token has not expired but the SMTP server refuses it. That leads to one renewal with
// rt-first, which yields at-1, and to a second log-in with it. One more mail and one request show
// that neither step was repeated.
TEST_F(StartTlsWithToken, ARefusedTokenIsRenewedOnceAndTheCopyArrivesOnce) {
  // The scripted authorization server numbers what it issues: at-1 first.
  server_->acceptTokens({"at-1"});
  const auto before = server_->received().size();
  const base::Outcome result = sendWithToken("at-stale");
  ASSERT_TRUE(result.ok()) << result.reason();
  EXPECT_EQ(server_->tokenLogIns(),
            "b'user=fax\\x01auth=Bearer at-stale\\x01\\x01' refused\n"
            "b'user=fax\\x01auth=Bearer at-1\\x01\\x01' accepted\n");
  EXPECT_EQ(server_->received().size(), before + 1);
  EXPECT_EQ(authorization_.requests().size(), 1U);
}

TEST_F(StartTlsWithToken, ARevokedSignInIsAPermanentFailureThatSaysWhatToDo) {
  authorization_.setScript({{"refresh_tokens", {"rt-first"}}, {"revoked", {"rt-first"}}});
  // at-1 would be accepted, so the failure can come only from the renewal that is turned down and
  // not from the SMTP log-in.
  server_->acceptTokens({"at-1"});
  const auto before = server_->received().size();
  const base::Outcome result = sendWithToken("at-stale");
  EXPECT_TRUE(result.permanent());
  // The reason comes from the token side, hence "oauth:" in place of "send:", and the profile name
  // from oauth_ appears in the command the user is told to run.
  EXPECT_EQ(result.reason(), "oauth: office: the sign-in has expired; run trevasse-signin office");
  EXPECT_EQ(server_->received().size(), before);
}

TEST_F(StartTls, SmtpsSpeaksTlsFromTheStart) {
  // (aiosmtpd offers AUTH only after STARTTLS, so this copy goes without a
  // log-in; the point is the certificate check on a TLS-first connection.)
  SmtpTestServer implicit(certificates_->path("server.pem"), certificates_->path("server.key"),
                          true);
  const base::Outcome result = sendTo(implicit.url("localhost", "fax", "smtps"), "fax@example.com",
                                      {"ann@example.com"}, kMessage, trusting());
  ASSERT_TRUE(result.ok()) << result.reason();
  const auto received = implicit.received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].recipients, (std::vector<std::string>{"ann@example.com"}));

  // Neither authority file nor user name is given, so the refusal rests on the certificate; the
  // count staying at 1 shows that the second copy was not delivered.
  TransportSettings systemOnly;
  EXPECT_TRUE(sendTo(implicit.url("localhost", "", "smtps"), "fax@example.com", {"ann@example.com"},
                     kMessage, systemOnly)
                  .permanent());
  EXPECT_EQ(implicit.received().size(), 1U);
}

}  // namespace
}  // namespace trevasse::mailstore::transport
