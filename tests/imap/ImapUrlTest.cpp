#include <gtest/gtest.h>

#include "mailstore/imap/CertificateVerifier.h"
#include "mailstore/imap/ImapUrl.h"
#include "model/MessagingError.h"
#include "support/TempDir.h"

namespace trevasse::mailstore::imap {
namespace {

struct GoodUrl {
  const char* url;
  Transport transport;
  const char* user;
  const char* host;
  int port;
  const char* mailbox;
};

TEST(ImapUrl, ParsesEveryPartWithDefaults) {
  const GoodUrl cases[] = {
      {"imaps://fax@mail.example.com/INBOX", Transport::ImplicitTls, "fax", "mail.example.com", 993,
       "INBOX"},
      {"imap://fax@mail.example.com", Transport::StartTls, "fax", "mail.example.com", 143, "INBOX"},
      {"imap://fax@mail.example.com/", Transport::StartTls, "fax", "mail.example.com", 143,
       "INBOX"},
      {"IMAPS://fax@127.0.0.1:1993/Faxes/2024", Transport::ImplicitTls, "fax", "127.0.0.1", 1993,
       "Faxes/2024"},
      {"imap://fax%40example.com@[::1]:1143/Eing%C3%A4nge", Transport::StartTls, "fax@example.com",
       "::1", 1143, "Eing\xC3\xA4nge"},
  };
  for (const GoodUrl& c : cases) {
    SCOPED_TRACE(c.url);
    ImapUrl url = parseImapUrl(c.url);
    EXPECT_EQ(url.transport, c.transport);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.mailbox, c.mailbox);
  }
  EXPECT_EQ(parseImapUrl("imap://fax@[::1]/INBOX").text(), "imap://fax@[::1]:143/INBOX");
}

TEST(ImapUrl, RefusesWhatCannotBeUsed) {
  const char* const cases[] = {
      "pop3://fax@mail.example.com/INBOX",  // another protocol
      "mail.example.com",                   // no scheme
      "imap://mail.example.com/INBOX",      // no user
      "imap://@mail.example.com/INBOX",     // empty user
      "imap://fax@/INBOX",                  // no host
      "imap://fax@mail.example.com:/INBOX",
      "imap://fax@mail.example.com:0/INBOX",
      "imap://fax@mail.example.com:65536/INBOX",
      "imap://fax@mail.example.com:14x/INBOX",
      "imap://fax@[::1/INBOX",
      "imap://fax@[mail.example.com]/INBOX",
      "imap://fax@[::1]x/INBOX",
      "imap://fax@mail example.com/INBOX",
      "imap://fax@mail.example.com/IN%0D%0ABOX",  // CR/LF would end the command line
      "imap://fax@mail.example.com/IN%zzBOX",
      "imap://fax@mail.example.com/INBOX%",
      "imap://fax@mail.example.com/INBOX?unseen",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      parseImapUrl(url);
      ADD_FAILURE() << "accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent());
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("logon: the imap address is not valid: ", 0), 0U) << text;
      EXPECT_EQ(text.find("example"), std::string::npos) << "no part of the address: " << text;
    }
  }
}

// Until an address has been read, any part of it may be the password: one
// that holds "/", "?" or "#" ends the host part early. The message names the
// profile and shows the address masked, its separators only.
TEST(ImapUrl, AnAddressThatCannotBeReadIsShownMasked) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"imaps://fax:Ge/heim42@mail.example.com/INBOX",
       "logon: the imap address of profile office is not valid: no user name before the host, as "
       "in imap://user@host/INBOX (imaps://***:***/***@***/***)"},
      {"imaps://fax:Ge#heim42@mail.example.com",
       "logon: the imap address of profile office is not valid: a password in the address is "
       "refused; put it into the PasswordFile (imaps://***:***#***@***)"},
      {"imap://fax:Ge?heim42@mail.example.com/INBOX",
       "logon: the imap address of profile office is not valid: a password in the address is "
       "refused; put it into the PasswordFile (imap://***:***?***@***/***)"},
      {"imaps://fax:Geheim42@mail.example.com/INBOX",
       "logon: the imap address of profile office is not valid: a password in the address is "
       "refused; put it into the PasswordFile (imaps://***:***@***/***)"},
      {"imap://fax@mail.example.com:14x/IN%zzBOX",
       "logon: the imap address of profile office is not valid: bad port (imap://***@***:***/***)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parseImapUrl(c.url, "office");
      ADD_FAILURE() << "accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ImapUrl, OnlyLiteralLoopbackAddressesCountAsLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.45.6.7", true}, {"::1", true},
      {"0:0:0:0:0:0:0:1", true},   {"localhost", false}, {"128.0.0.1", false},
      {"10.0.0.1", false},         {"127.1", false},  // not a literal in the strict dotted form
      {"::ffff:127.0.0.1", false}, {"::2", false},       {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(isLoopbackLiteral(host), loopback) << host;
  }
}

TEST(CertificateVerifier, RefusesACaFileWithoutCertificates) {
  testing::TempDir dir;
  testing::writeFile(dir / "empty.pem", "no certificate here\n");
  for (const std::string& file : {(dir / "empty.pem").string(), (dir / "missing.pem").string()}) {
    SCOPED_TRACE(file);
    try {
      CertificateVerifier verifier(file);
      ADD_FAILURE() << "accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent());
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
