/*
 * Checks how an attachment's name is turned into a single plain file name, and how TempFolder
 * hands out files under such names. literalFileName cuts and replaces names until they are usable;
 * prepare makes an empty file ready for writing, and existing hands on one that is already there.
 * Both refuse unsuitable names themselves and do not count on the caller having used
 * literalFileName first. The fixture works on real links and folders inside a temporary directory,
 * to show that nothing outside TEMP is changed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/TempFolder.h"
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
  // The part after the last slash or backslash is kept, so "C:\TEMP\..\win.ini" gives "win.ini".
  // Wildcards, blanks and umlauts stay as they are. If that part is empty, a dot name or holds a
  // control character, the number passed in forms a substitute name.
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
  };
  for (const Case& c : cases) EXPECT_EQ(literalFileName(c.name, 4), c.expected) << c.name;
}

// The name has 270 + 4 = 274 bytes against a limit of 255. Keeping ".pdf" leaves 251 bytes, room
// for at most 83 characters of three bytes, or 253 bytes in all.
TEST(LiteralFileName, ANameTooLongForTheFileSystemKeepsItsExtensionAndWholeCharacters) {
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";  // 90 CJK characters, 270 bytes
  longName += ".pdf";
  const std::string name = literalFileName("inbox/" + longName, 2);
  EXPECT_LE(name.size(), 255U);
  EXPECT_TRUE(name.ends_with(".pdf")) << name;
  EXPECT_EQ((name.size() - 4) % 3, 0U) << "a character was cut in two";
  // What is left must be an unchanged beginning of the original, with the "inbox/" part gone.
  EXPECT_EQ(name.substr(0, name.size() - 4), longName.substr(0, name.size() - 4));
  // A long name without an extension is cut the same way.
  EXPECT_EQ(literalFileName(std::string(300, 'x'), 1), std::string(255, 'x'));
}

class TempFolderTest : public ::testing::Test {
 protected:
  // Must stay declared before folder, whose initialiser reads it; members are initialised in the
  // order of declaration.
  TempDir dir;
  TempFolder folder{dir / "cache" / "drive_c"};
  // Repeats the place where TempFolder puts its files. Nothing exists there at the start, so a
  // test that plants something creates it first.
  fs::path temp() const { return dir / "cache" / "drive_c" / "TEMP"; }
};

TEST_F(TempFolderTest, ReplacesALinkOfTheNameWithoutTouchingItsTarget) {
  writeFile(dir / "precious", "keep me");
  fs::create_directories(temp());
  fs::create_symlink(dir / "precious", temp() / "fax.tif");

  const TempFolder::File file = folder.prepare("fax.tif");
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_FALSE(fs::is_symlink(temp() / "fax.tif"));
  EXPECT_TRUE(fs::is_regular_file(temp() / "fax.tif"));
  // An empty ordinary file now stands in the link's place, so later writing cannot reach the
  // link's target.
  EXPECT_EQ(fs::file_size(temp() / "fax.tif"), 0U);
  EXPECT_EQ(readFile(dir / "precious"), "keep me");
}

TEST_F(TempFolderTest, AShortenedLongNameCanBeSaved) {
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";
  // Joins both halves: the shortened name must be accepted by prepare and by the real file system.
  const TempFolder::File file = folder.prepare(literalFileName(longName + ".pdf", 1));
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_TRUE(fs::exists(file.path));
}

TEST_F(TempFolderTest, RefusesToHandOnALink) {
  writeFile(dir / "precious", "keep me");
  fs::create_directories(temp());
  fs::create_symlink(dir / "precious", temp() / "fax.tif");

  // prepare replaces a link, but existing has nothing to put in its place and refuses.
  const TempFolder::File file = folder.existing("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_NE(file.error.find("not an ordinary file"), std::string::npos) << file.error;
}

TEST_F(TempFolderTest, RefusesAFolderThatIsALink) {
  fs::create_directories(dir / "elsewhere");
  // Only the parent is made, so that TEMP itself can be planted as the link.
  fs::create_directories(temp().parent_path());
  fs::create_directory_symlink(dir / "elsewhere", temp());

  const TempFolder::File file = folder.prepare("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(TempFolderTest, RefusesANameThatIsNotOnePlainName) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(folder.prepare(name).ok()) << name;
    EXPECT_FALSE(folder.existing(name).ok()) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  // This also covers cache/drive_c/x, where "../x" would lead from TEMP.
  EXPECT_FALSE(fs::exists(dir / "cache")) << "a refused name creates nothing, not even the drive";
}

TEST_F(TempFolderTest, AFolderOfTheFileNameCannotBeReplaced) {
  // The inner folder makes this one non-empty; it must survive, so prepare may not clear the way
  // by removing a whole tree.
  fs::create_directories(temp() / "fax.tif" / "inner");

  const TempFolder::File file = folder.prepare("fax.tif");
  EXPECT_FALSE(file.ok());
  EXPECT_TRUE(fs::exists(temp() / "fax.tif" / "inner"));
}

}  // namespace
}  // namespace trevasse::platform
