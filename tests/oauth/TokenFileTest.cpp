/*
 * Writes and reads token files and a client secret file in a temporary directory, and checks the
 * contents, the permission bits and the outcome reported for files that must be refused. All calls
 * go through one settings object, which names the profile quoted in the messages and the paths to
 * use. The tests that place a file by hand also set its mode, since the mode decides whether the
 * content is looked at.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "oauth/TokenFile.h"
#include "support/TempDir.h"

namespace trevasse::oauth {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class TokenFileTest : public ::testing::Test {
 protected:
  TokenFileTest() {
    settings_.profileName = "office";
    settings_.tokenFile = dir_ / "office.tokens";
  }

  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // comparing with 0600 also rules those three out.
  [[nodiscard]] mode_t modeOnDisk() const {
    struct stat info {};
    ::stat(settings_.tokenFile.c_str(), &info);
    return info.st_mode & 07777;
  }

  TempDir dir_;
  OAuthSettings settings_;
};

TEST_F(TokenFileTest, TokensWrittenAreReadBackFromAFileOnlyTheOwnerMayRead) {
  // The quotes and the backslash would break the stored JSON if they were not escaped. The expiry
  // is a whole number of seconds, so it can be compared exactly.
  const Tokens written{.refreshToken = "rt-\"quoted\"\\",
                       .accessToken = "at-1",
                       .accessExpiry = Clock::time_point(std::chrono::seconds(1'900'000'000))};
  ASSERT_TRUE(writeTokenFile(settings_, written).ok());
  EXPECT_EQ(modeOnDisk(), 0600);

  Tokens read;
  ASSERT_TRUE(readTokenFile(settings_, read).ok());
  EXPECT_EQ(read.refreshToken, written.refreshToken);
  EXPECT_EQ(read.accessToken, written.accessToken);
  EXPECT_EQ(read.accessExpiry, written.accessExpiry);
}

TEST_F(TokenFileTest, ARotationReplacesTheWholeFileAndClosesOneThatWasOpenedUp) {
  ASSERT_TRUE(writeTokenFile(settings_, {.refreshToken = "rt-old", .accessToken = "at-old"}).ok());
  // The inode is noted before the second write. Rewriting the file in place would keep both this
  // inode and the 0644 set next, so the two checks below would fail.
  struct stat before {};
  ::stat(settings_.tokenFile.c_str(), &before);
  ::chmod(settings_.tokenFile.c_str(), 0644);

  ASSERT_TRUE(writeTokenFile(settings_, {.refreshToken = "rt-new", .accessToken = "at-new"}).ok());
  struct stat after {};
  ::stat(settings_.tokenFile.c_str(), &after);
  // A new file renamed over the old one: a reader never sees half of each.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(modeOnDisk(), 0600);
  EXPECT_EQ(readFile(settings_.tokenFile).find("rt-old"), std::string::npos);
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.path())->path(), settings_.tokenFile)
      << "no temporary file is left beside it";
}

TEST_F(TokenFileTest, AFileOthersCanReadOrSomeoneElseOwnsIsRefusedWithoutQuotingIt) {
  struct Case {
    const char* name = "";
    mode_t mode = 0600;
    uid_t owner = 0;
  };
  const uid_t me = ::geteuid();
  // Each mode adds a single read bit to 0600, for the group in one case and for others in the
  // next, so each bit is shown to be enough for a refusal.
  std::vector<Case> cases = {{.name = "group-readable", .mode = 0640, .owner = me},
                             {.name = "world-readable", .mode = 0604, .owner = me}};
  // Only root can give a file away; as anyone else that case is not made.
  if (me == 0) cases.push_back({.name = "another owner", .mode = 0600, .owner = 65534});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content would be accepted in a private file, so the refusal can only come from the mode
    // or the owner.
    writeFile(settings_.tokenFile, R"({"refresh_token": "rt-secret"})");
    ::chmod(settings_.tokenFile.c_str(), c.mode);
    if (c.owner != me) {
      ASSERT_EQ(::chown(settings_.tokenFile.c_str(), c.owner, 0), 0);
    }
    Tokens read;
    const base::Outcome outcome = readTokenFile(settings_, read);
    EXPECT_TRUE(outcome.permanent());
    EXPECT_EQ(outcome.reason(), "oauth: office: " + settings_.tokenFile.string() +
                                    ": a token file must belong to the running user and be "
                                    "readable by no one else");
    // A refused file must leave the caller's tokens unfilled.
    EXPECT_TRUE(read.refreshToken.empty());
    // The next case then starts from a file newly made by the running user.
    std::filesystem::remove(settings_.tokenFile);
  }
}

TEST_F(TokenFileTest, AMissingFileIsTransientAndAFileWithoutARefreshTokenAsksForASignIn) {
  Tokens read;
  // Taken together, the two checks mean a failure worth trying again, unlike the permanent ones
  // below.
  EXPECT_FALSE(readTokenFile(settings_, read).permanent());
  EXPECT_TRUE(readTokenFile(settings_, read).failed());

  // An empty file, text that is not JSON, an object without a refresh token and an array instead
  // of an object must all end in the same advice.
  for (const char* content : {"", "not json", R"({"access_token": "at-1"})", R"([1, 2])"}) {
    SCOPED_TRACE(content);
    // The file is made private after writing, otherwise its mode could be the reason for the
    // refusal instead of its content.
    writeFile(settings_.tokenFile, content);
    ::chmod(settings_.tokenFile.c_str(), 0600);
    const base::Outcome outcome = readTokenFile(settings_, read);
    EXPECT_TRUE(outcome.permanent());
    EXPECT_NE(outcome.reason().find("run trevasse-signin office"), std::string::npos);
  }
}

TEST_F(TokenFileTest, TheClientSecretIsTheFirstLineOfAPrivateFile) {
  settings_.clientSecretFile = dir_ / "client.secret";
  writeFile(settings_.clientSecretFile, "s3cret\nsecond line\n");
  ::chmod(settings_.clientSecretFile.c_str(), 0600);
  std::string secret;
  ASSERT_TRUE(readClientSecret(settings_, secret).ok());
  // The secret ends before the line break, which must not become part of it.
  EXPECT_EQ(secret, "s3cret");

  ::chmod(settings_.clientSecretFile.c_str(), 0644);
  const base::Outcome refused = readClientSecret(settings_, secret);
  EXPECT_TRUE(refused.permanent());
  // The message may explain the refusal but must not repeat the secret.
  EXPECT_EQ(refused.reason().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace trevasse::oauth
