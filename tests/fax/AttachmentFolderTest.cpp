#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/AttachmentFolder.h"
#include "support/TempDir.h"

namespace trevasse::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(LiteralFileName, KeepsOnlyOnePlainName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"fax.tif", "fax.tif"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a\\b", "b"},
      {"C:\\TEMP\\..\\win.ini", "win.ini"},
      {"*", "*"},
      {"?.tif", "?.tif"},
      {" blank .pdf", " blank .pdf"},
      {"Bestellung März.pdf", "Bestellung März.pdf"},
      {"", "attachment-4"},
      {".", "attachment-4"},
      {"..", "attachment-4"},
      {"dir/", "attachment-4"},
      {"x/..", "attachment-4"},
      {"line\nbreak", "attachment-4"},
      {"tab\there", "attachment-4"},
      {"bell\x7f", "attachment-4"},
      {"c1\xc2\x85next", "attachment-4"},
      // Bytes that are no UTF-8, as a crafted RFC 2231 name decodes to.
      {"\x90\x90\x90\x90\x90\x90\x90\x90", "attachment-4"},
      {"\x90\x90.pdf", "attachment-4"},
      {"cut\xE5\x9B", "attachment-4"},
      {"B\xC3\xBCro.pdf", "B\xC3\xBCro.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(literalFileName(c.name, 4), c.expected) << c.name;
}

TEST(LiteralFileName, ANameTooLongForTheFileSystemKeepsItsExtensionAndWholeCharacters) {
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";  // 90 CJK characters, 270 bytes
  longName += ".pdf";
  const std::string name = literalFileName("inbox/" + longName, 2);
  EXPECT_LE(name.size(), 255U);
  EXPECT_TRUE(name.ends_with(".pdf")) << name;
  EXPECT_EQ((name.size() - 4) % 3, 0U) << "a character was cut in two";
  EXPECT_EQ(name.substr(0, name.size() - 4), longName.substr(0, name.size() - 4));
  // A long name without an extension is cut the same way.
  EXPECT_EQ(literalFileName(std::string(300, 'x'), 1), std::string(255, 'x'));
}

class AttachmentFolderTest : public ::testing::Test {
 protected:
  TempDir dir;
  AttachmentFolder folder{dir / "cache" / "attachments"};
  fs::path temp() const { return dir / "cache" / "attachments"; }
};

TEST_F(AttachmentFolderTest, ReplacesALinkOfTheNameWithoutTouchingItsTarget) {
  writeFile(dir / "precious", "keep me");
  fs::create_directories(temp());
  fs::create_symlink(dir / "precious", temp() / "fax.tif");

  const AttachmentFolder::File file = folder.prepare("fax.tif");
  ASSERT_TRUE(file.ok()) << file.reason;
  EXPECT_FALSE(fs::is_symlink(temp() / "fax.tif"));
  EXPECT_TRUE(fs::is_regular_file(temp() / "fax.tif"));
  EXPECT_EQ(fs::file_size(temp() / "fax.tif"), 0U);
  EXPECT_EQ(readFile(dir / "precious"), "keep me");
}

TEST_F(AttachmentFolderTest, AShortenedLongNameCanBeSaved) {
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";
  const AttachmentFolder::File file = folder.prepare(literalFileName(longName + ".pdf", 1));
  ASSERT_TRUE(file.ok()) << file.reason;
  EXPECT_TRUE(fs::exists(file.path));
}

TEST_F(AttachmentFolderTest, RefusesToHandOnALink) {
  writeFile(dir / "precious", "keep me");
  fs::create_directories(temp());
  fs::create_symlink(dir / "precious", temp() / "fax.tif");

  const AttachmentFolder::File file = folder.existing("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_NE(file.reason.find("not an ordinary file"), std::string::npos) << file.reason;
}

TEST_F(AttachmentFolderTest, RefusesAFolderThatIsALink) {
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(temp().parent_path());
  fs::create_directory_symlink(dir / "elsewhere", temp());

  const AttachmentFolder::File file = folder.prepare("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(AttachmentFolderTest, RefusesANameThatIsNotOnePlainName) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(folder.prepare(name).ok()) << name;
    EXPECT_FALSE(folder.existing(name).ok()) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "cache")) << "a refused name creates nothing, not even the folder";
}

TEST_F(AttachmentFolderTest, IsCreatedForTheUserAloneWithItsFilesReadableByNoOneElse) {
  const AttachmentFolder::File file = folder.prepare("fax.tif");
  ASSERT_TRUE(file.ok()) << file.reason;
  EXPECT_EQ(file.path, temp() / "fax.tif");
  EXPECT_EQ(fs::status(dir / "cache").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(temp()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AttachmentFolderTest, AFolderOfTheFileNameCannotBeReplaced) {
  fs::create_directories(temp() / "fax.tif" / "inner");

  const AttachmentFolder::File file = folder.prepare("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_TRUE(fs::exists(temp() / "fax.tif" / "inner"));
}

}  // namespace
}  // namespace trevasse::platform
