#include <gtest/gtest.h>

#include "ImapTestSupport.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {
namespace {

// The certificates are made once for all the cases of this program.
class Certificates : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    testing::makeTestCertificates(dir_->path());
  }
  void TearDown() override { dir_.reset(); }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

 private:
  static inline std::unique_ptr<testing::TempDir> dir_;
};
const auto* const certificates = ::testing::AddGlobalTestEnvironment(new Certificates);

struct TlsCase {
  const char* name;
  const char* certificate;  // which one the server presents
  bool implicitTls;         // imaps:// or imap:// with STARTTLS
  const char* host;         // how the URL names the server
  bool withCaFile;          // the profile's CAFile names the private CA
  const char* refusal;      // nullptr: accepted; otherwise a part of the error
};

std::ostream& operator<<(std::ostream& out, const TlsCase& c) { return out << c.name; }

class TlsImap : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsImap, ChecksTheCertificateBeforeTheLogIn) {
  const TlsCase& c = GetParam();
  testing::TempDir dir;
  isolateEnvironment(dir.path());
  testing::DovecotServer::Options serverOptions;
  serverOptions.certificate = Certificates::file(std::string(c.certificate) + ".pem");
  serverOptions.key = Certificates::file(std::string(c.certificate) + ".key");
  testing::DovecotServer server(dir / "dovecot", serverOptions);
  server.deliver("Subject: over TLS\r\n\r\nHello.\r\n");

  std::string url = std::string(c.implicitTls ? "imaps://" : "imap://") + "fax@" + c.host + ":" +
                    std::to_string(c.implicitTls ? server.imapsPort() : server.imapPort()) +
                    "/INBOX";
  ImapConnection imap(
      optionsFor(url, server.password(),
                 c.withCaFile ? Certificates::file("ca.pem").string() : std::string()));
  std::string log;
  if (c.refusal == nullptr) {
    FolderListing listing = imap.listMessages();
    ASSERT_EQ(listing.messages.size(), 1U);
    EXPECT_EQ(*imap.fetchRaw(listing.uidValidity, listing.messages[0].uid),
              "Subject: over TLS\r\n\r\nHello.\r\n");
    log = testing::readFile(dir / "dovecot" / "dovecot.log");
    // Dovecot marks a log-in made over TLS in its log line.
    EXPECT_NE(log.find("Login: user=<fax>, method=PLAIN"), std::string::npos) << log;
    EXPECT_NE(log.find(", TLS"), std::string::npos) << log;
  } else {
    try {
      imap.open();
      FAIL() << "accepted";
    } catch (const model::MessagingError& error) {
      std::string text = error.what();
      EXPECT_TRUE(error.permanent());
      EXPECT_NE(text.find("certificate refused"), std::string::npos) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
    log = testing::readFile(dir / "dovecot" / "dovecot.log");
    EXPECT_EQ(log.find("Login: user="), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsImap,
    ::testing::Values(
        TlsCase{"SignedByTheCaFileOverImaps", "good", true, "127.0.0.1", true, nullptr},
        TlsCase{"SignedByTheCaFileOverStartTls", "good", false, "127.0.0.1", true, nullptr},
        TlsCase{"SignedByTheCaFileForAHostName", "good", true, "localhost", true, nullptr},
        TlsCase{"SignedByAnAuthorityNotTrusted", "good", true, "127.0.0.1", false,
                "not a trusted authority"},
        TlsCase{"SelfSigned", "selfsigned", true, "127.0.0.1", true, "not a trusted authority"},
        TlsCase{"SelfSignedOverStartTls", "selfsigned", false, "127.0.0.1", true,
                "not a trusted authority"},
        TlsCase{"Expired", "expired", true, "127.0.0.1", true, "expired"},
        TlsCase{"ForAnotherHost", "otherhost", true, "127.0.0.1", true, "not issued for 127.0.0.1"},
        TlsCase{"ForAnotherHostOverStartTls", "otherhost", false, "localhost", true,
                "not issued for localhost"}),
    [](const ::testing::TestParamInfo<TlsCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace trevasse::mailstore::imap
