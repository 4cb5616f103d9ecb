// The OAuth2… keys of profiles.ini as the store and the transport take them:
// the transport's own TransportOAuth2… keys where given, the store's else.

#include <gtest/gtest.h>

#include "mailstore/MailstoreSession.h"
#include "mailstore/Profiles.h"
#include "model/MessagingError.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace trevasse::mailstore {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr const char* kStoreKeys =
    "Store=imaps://fax@mail.example.com/INBOX\n"
    "Transport=smtp://fax@mail.example.com:587\n"
    "OAuth2TokenEndpoint=https://auth.example.com/token\n"
    "OAuth2DeviceEndpoint=https://auth.example.com/device\n"
    "OAuth2ClientId=station\n"
    "OAuth2Scope=mail\n"
    "OAuth2TokenFile=~/office.tokens\n";

// Gives each test a home folder of its own. Tests write a profile through the fixture, load it
// back, and check the settings or the error that come of it.
class ProfileSignInTest : public ::testing::Test {
 protected:
  // The process itself takes on this home, since the code under test runs here and not in a child;
  // "~/office.tokens" is expected to come out beneath home_.home().
  ProfileSignInTest() : home_(dir_ / "home") { home_.applyToThisProcess(); }
  // Writes the whole file anew on each call, so a second call in one test replaces the first
  // profile. Keys passed in follow the newline that ends kStoreKeys and stay in the [Office]
  // section.
  Profile profileWith(const std::string& keys) {
    writeFile(home_.settingsFolder() / "profiles.ini",
              "[Office]\n" + std::string(kStoreKeys) + keys);
    return loadProfile(home_.settingsFolder(), "Office");
  }

  // Must stay above home_: members are built in the order of their declaration, and home_ takes
  // its path from dir_.
  TempDir dir_;
  testing::IsolatedHome home_;
};

TEST_F(ProfileSignInTest, TheTransportTakesTheStoresKeysWhereItHasNoneOfItsOwn) {
  // Only the token file and the scope have a Transport form here, so the token endpoint and client
  // id show the fallback to the store's keys.
  const Profile profile = profileWith(
      "Auth=oauth2\n"
      "RetryBase=7\n"
      "TransportOAuth2TokenFile=~/smtp.tokens\n"
      "TransportOAuth2Scope=smtp\n");
  // The flag picks the connection: false asks for the store's settings, true for the transport's.
  const std::optional<oauth::OAuthSettings> store = oauthSettingsOf(profile, false);
  const std::optional<oauth::OAuthSettings> transport = oauthSettingsOf(profile, true);
  ASSERT_TRUE(store && transport);
  EXPECT_EQ(store->tokenEndpoint, "https://auth.example.com/token");
  EXPECT_EQ(store->scope, "mail");
  EXPECT_EQ(store->tokenFile, home_.home() / "office.tokens");
  EXPECT_EQ(transport->tokenEndpoint, store->tokenEndpoint);
  EXPECT_EQ(transport->clientId, "station");
  EXPECT_EQ(transport->scope, "smtp");
  EXPECT_EQ(transport->tokenFile, home_.home() / "smtp.tokens");
  // A failed refresh waits the profile's pause, as a refused log-on does.
  EXPECT_EQ(store->retryBase, std::chrono::seconds(7));
  EXPECT_EQ(transport->retryBase, std::chrono::seconds(7));

  // Two token files, two keepers; one shared sign-in, one keeper for both.
  const SignIns separate = signInsOf(profile);
  EXPECT_NE(separate.store, separate.transport);
  const SignIns shared = signInsOf(profileWith("Auth=oauth2\n"));
  // Without this check, two empty sign-ins would be equal as well and the next line would prove
  // nothing.
  ASSERT_TRUE(shared.store);
  EXPECT_EQ(shared.store, shared.transport);
}

TEST_F(ProfileSignInTest, EachConnectionLogsOnAsItsAuthSays) {
  struct Case {
    const char* keys = "";
    bool storeOAuth = false;
    bool transportOAuth = false;
  };
  // No Auth counts as password, and the value is matched without regard to case. TransportAuth
  // overrides Auth for the transport alone: given by itself as oauth2, it leaves the store without
  // OAuth.
  for (const Case& c : {Case{.keys = ""}, Case{.keys = "Auth=password\n"},
                        Case{.keys = "Auth=OAuth2\n", .storeOAuth = true, .transportOAuth = true},
                        Case{.keys = "Auth=oauth2\nTransportAuth=password\n", .storeOAuth = true},
                        Case{.keys = "TransportAuth=oauth2\n", .transportOAuth = true}}) {
    SCOPED_TRACE(c.keys);
    const Profile profile = profileWith(c.keys);
    EXPECT_EQ(oauthSettingsOf(profile, false).has_value(), c.storeOAuth);
    EXPECT_EQ(oauthSettingsOf(profile, true).has_value(), c.transportOAuth);
  }
}

TEST_F(ProfileSignInTest, AnUnknownAuthOrAnIncompleteSignInIsRefusedByName) {
  struct Case {
    const char* profile = "";
    bool forTransport = false;
    const char* reason = "";
  };
  // Each incomplete row lacks a particular key. The second gives endpoint and token file, so the
  // client id is named; the third gives only a client id, and the missing endpoint is named in its
  // Transport form.
  for (const Case& c : {
           Case{.profile = "[Office]\nStore=maildir:~/M\nTransport=maildir:~/D\nAuth=kerberos\n",
          .reason = "logon: Office: Auth: \"kerberos\" is neither password nor oauth2"},
           Case{.profile = "[Office]\nStore=maildir:~/M\nTransport=maildir:~/D\nAuth=oauth2\n"
                           "OAuth2TokenEndpoint=https://a.example/token\nOAuth2TokenFile=~/t\n",
           .reason = "logon: Office: Auth=oauth2 needs OAuth2ClientId"},
           Case{.profile = "[Office]\nStore=maildir:~/M\nTransport=maildir:~/D\n"
                           "TransportAuth=oauth2\nTransportOAuth2ClientId=station\n",
           .forTransport = true,
           .reason = "logon: Office: Auth=oauth2 needs TransportOAuth2TokenEndpoint"},
       }) {
    SCOPED_TRACE(c.reason);
    writeFile(home_.settingsFolder() / "profiles.ini", c.profile);
    // Stands outside the try because loading must succeed even with these keys; the refusal comes
    // only when the settings are asked for.
    const Profile profile = loadProfile(home_.settingsFolder(), "Office");
    try {
      oauthSettingsOf(profile, c.forTransport);
      // Reached only when no exception was thrown, so a profile taken without complaint fails the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent());
      EXPECT_EQ(std::string(error.what()), c.reason);
    }
  }
}

}  // namespace
}  // namespace trevasse::mailstore
