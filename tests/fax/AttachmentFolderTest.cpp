/*
 * Runs attachment names and saved files against a real temporary directory, so links, modes,
 * owners and removal are those of the file system itself. A name is first cut down to one plain
 * component or replaced by a numbered one; the folder then creates a file of that name and hands
 * back an object that owns it. The file lasts as long as that object, so tests keep it in a
 * variable while they look at the disk. The folder must be a real directory of the station's user
 * with mode 0700, and is checked at every save, not just the first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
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
  // What follows the last slash or backslash is kept, so "C:\TEMP\..\win.ini" gives "win.ini" and
  // "dir/" leaves nothing. An empty rest, a dot name, a control character or broken UTF-8 turns
  // the whole name into "attachment-" and the number passed in, here 4. The bytes C2 85 are valid
  // UTF-8 but encode a control character, so they fail too. Wildcards and blanks stay as they are.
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
  // With ".pdf" this makes 274 bytes against a limit of 255. Beside the four bytes of the
  // extension 251 are left, which hold at most 83 whole characters of three bytes: 249, or 253
  // with the extension.
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";  // 90 CJK characters, 270 bytes
  longName += ".pdf";
  const std::string name = literalFileName("inbox/" + longName, 2);
  EXPECT_LE(name.size(), 255U);
  EXPECT_TRUE(name.ends_with(".pdf")) << name;
  EXPECT_EQ((name.size() - 4) % 3, 0U) << "a character was cut in two";
  // The characters kept are the first ones, unaltered; the cut falls between them and the
  // extension.
  EXPECT_EQ(name.substr(0, name.size() - 4), longName.substr(0, name.size() - 4));
  // A long name without an extension is cut the same way.
  EXPECT_EQ(literalFileName(std::string(300, 'x'), 1), std::string(255, 'x'));
}

TEST(FallbackFileName, TakesTheExtensionOfTheKindOfDocument) {
  const std::pair<DocumentKind, const char*> cases[] = {
      {DocumentKind::Pdf, "attachment-3.pdf"},       {DocumentKind::Tiff, "attachment-3.tif"},
      {DocumentKind::PostScript, "attachment-3.ps"}, {DocumentKind::Png, "attachment-3.png"},
      {DocumentKind::Jpeg, "attachment-3.jpg"},      {DocumentKind::Text, "attachment-3.txt"},
      {DocumentKind::Unknown, "attachment-3"},
  };
  for (const auto& [kind, expected] : cases) EXPECT_EQ(fallbackFileName(3, kind), expected);
}

// Constructing the folder object creates nothing on disk; the directory appears with makeFolder()
// or the first successful save.
class AttachmentFolderTest : public ::testing::Test {
 protected:
  // Declared before the folder because members are initialised in this order and the folder's path
  // is built from it.
  TempDir dir;
  AttachmentFolder folder{dir / "cache" / "attachments"};
  fs::path temp() const { return dir / "cache" / "attachments"; }
  // The folder as the station would have made it.
  void makeFolder() const {
    fs::create_directories(temp());
    // Set explicitly since create_directories is subject to the umask, and any mode but 0700 would
    // have the save refused.
    fs::permissions(temp(), fs::perms::owner_all);
  }

  // A file of that name, created and written through its descriptor.
  SavedFile saved(const std::string& name, const std::string& bytes) const {
    AttachmentFolder::Created created = folder.create(name);
    EXPECT_TRUE(created.file) << created.reason;
    // EXPECT_TRUE records a failure but carries on, and ASSERT cannot be used in a function that
    // returns a value; the throw keeps the lines below from using a file that is not there.
    if (!created.file) throw std::runtime_error(created.reason);
    EXPECT_EQ(::write(created.file->descriptor(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Ownership passes to the caller. Dropping the result removes the file at once.
    return std::move(*created.file);
  }
};

TEST_F(AttachmentFolderTest, ReplacesALinkOfTheNameWithoutTouchingItsTarget) {
  writeFile(dir / "precious", "keep me");
  makeFolder();
  fs::create_symlink(dir / "precious", temp() / "fax.tif");

  // Opening the name through the link would have emptied "precious"; a new regular file has to
  // take the link's place.
  const SavedFile file = saved("fax.tif", "");
  EXPECT_FALSE(fs::is_symlink(temp() / "fax.tif"));
  EXPECT_TRUE(fs::is_regular_file(temp() / "fax.tif"));
  EXPECT_EQ(fs::file_size(temp() / "fax.tif"), 0U);
  EXPECT_EQ(readFile(dir / "precious"), "keep me");
}

TEST_F(AttachmentFolderTest, AShortenedLongNameCanBeSaved) {
  std::string longName;
  for (int i = 0; i < 90; ++i) longName += "\xE5\x9B\xBE";
  const SavedFile file = saved(literalFileName(longName + ".pdf", 1), "%PDF-1.4");
  EXPECT_TRUE(fs::exists(file.path()));
}

// Another user who could swap the file under its name (here the test itself,
// which may) changes nothing of what is read back through the saved file, and
// the station does not remove what is not its own.
TEST_F(AttachmentFolderTest, WhatIsReadBackIsWhatWasWrittenWhateverTheNameComesToName) {
  writeFile(dir / "secret", "the station's password");
  // Optional so that the test can choose the moment at which the file is let go.
  std::optional<SavedFile> file(saved("fax.pdf", "%PDF-1.4 the fax"));
  fs::remove(temp() / "fax.pdf");
  fs::create_symlink(dir / "secret", temp() / "fax.pdf");

  EXPECT_EQ(readFile(file->readablePath()), "%PDF-1.4 the fax");
  EXPECT_EQ(file->kind(), DocumentKind::Pdf);
  // Letting go must notice that the name now stands for something else: neither the link nor its
  // target may disappear.
  file.reset();
  EXPECT_TRUE(fs::is_symlink(temp() / "fax.pdf"));
  EXPECT_EQ(readFile(dir / "secret"), "the station's password");
}

TEST_F(AttachmentFolderTest, AFileIsRemovedOnceItIsNoLongerHeldAndCanBeRenamed) {
  std::optional<SavedFile> file(saved("attachment-1", "II*\0 a tiff"));
  std::string reason;
  ASSERT_TRUE(file->rename("attachment-1.tif", reason)) << reason;
  EXPECT_EQ(file->name(), "attachment-1.tif");
  EXPECT_EQ(fs::directory_iterator(temp())->path().filename(), "attachment-1.tif");
  // A refused rename leaves the file held under its present name, which the empty folder after the
  // reset confirms.
  EXPECT_FALSE(file->rename("../outside", reason));
  file.reset();
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(AttachmentFolderTest, RefusesAFolderThatOthersCouldReachAndLeavesItAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* why;
  };
  // Giving the folder to user 4242 and the expected "user 0" both presuppose that the test runs as
  // root.
  const Case cases[] = {
      {"open to others", [](const fs::path& path) { fs::permissions(path, fs::perms(0755)); },
       "refused: its mode is 0755, which lets others reach the attachments in it (it must be "
       "0700); the folder is not used"},
      {"open to its group", [](const fs::path& path) { fs::permissions(path, fs::perms(0770)); },
       "refused: its mode is 0770, which lets others reach the attachments in it"},
      {"another user's", [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 4242, 0), 0); },
       "refused: it belongs to user 4242, not to the station's user 0"},
      {"a link to a folder",
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_directory(path.parent_path() / "elsewhere");
         // The target itself has the right mode and owner, so the link alone is the reason for the
         // refusal.
         fs::permissions(path.parent_path() / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(path.parent_path() / "elsewhere", path);
       },
       "a symbolic link stands where the folder should be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "cache");
    makeFolder();
    c.spoil(temp());
    // symlink_status looks at the link itself, where status would report on its target.
    const fs::perms before = fs::symlink_status(temp()).permissions();

    const AttachmentFolder::Created created = folder.create("fax.tif");
    EXPECT_FALSE(created.file);
    EXPECT_THAT(created.reason, ::testing::StartsWith("save: " + temp().string() + ": "));
    EXPECT_THAT(created.reason, ::testing::HasSubstr(c.why));
    EXPECT_EQ(fs::symlink_status(temp()).permissions(), before) << "never chmod-ed";
    EXPECT_FALSE(fs::exists(temp() / "fax.tif"));
    // Present in the link case only; is_empty throws on a path that does not exist.
    if (fs::exists(dir / "cache" / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(dir / "cache" / "elsewhere"));
    }
  }
}

// The folder held since an earlier save can change while the station runs:
// a save then uses what the path names now, made again when it is gone and
// checked as the first one was, and a folder that someone opened up or gave
// away in place is refused as well.
TEST_F(AttachmentFolderTest, AFolderChangedSinceTheLastSaveIsMadeOrCheckedAgain) {
  const auto replaceWithFolder = [](fs::perms mode) {
    // The mode is captured by value because the returned function runs after this call has ended.
    return [mode](const fs::path& path) {
      fs::remove_all(path);
      fs::create_directory(path);
      fs::permissions(path, mode);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* refusal;  // nullptr: saved, in the folder the path names now
  };
  // The cases changed in place keep the same directory under the path, so comparing identity alone
  // would miss them; owner and mode have to be read again.
  const Case cases[] = {
      {"removed with the folder above it",
       [](const fs::path& path) { fs::remove_all(path.parent_path()); }, nullptr},
      {"replaced by another folder of the station's", replaceWithFolder(fs::perms::owner_all),
       nullptr},
      {"replaced by one open to others", replaceWithFolder(fs::perms(0755)),
       "refused: its mode is 0755"},
      {"opened to others", [](const fs::path& path) { fs::permissions(path, fs::perms(0750)); },
       "refused: its mode is 0750"},
      {"given away", [](const fs::path& path) { ASSERT_EQ(::chown(path.c_str(), 4242, 0), 0); },
       "refused: it belongs to user 4242"},
      {"replaced by a link to a folder",
       [](const fs::path& path) {
         fs::remove_all(path);
         fs::create_directory(path.parent_path() / "elsewhere");
         fs::permissions(path.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(path.parent_path() / "elsewhere", path);
       },
       "a symbolic link stands where the folder should be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The save that follows makes the folder anew and leaves it known to the folder object; its
    // file goes at the end of that statement. As one object serves all cases, this setup itself
    // relies on a vanished folder being made again.
    fs::remove_all(dir / "cache");
    (void)saved("earlier.pdf", "%PDF-1.4");
    c.change(temp());

    const AttachmentFolder::Created created = folder.create("fax.tif");
    if (c.refusal == nullptr) {
      ASSERT_TRUE(created.file) << created.reason;
      EXPECT_TRUE(fs::is_regular_file(temp() / "fax.tif"));
      EXPECT_EQ(fs::symlink_status(temp()).permissions(), fs::perms::owner_all);
    } else {
      EXPECT_FALSE(created.file);
      EXPECT_THAT(created.reason, ::testing::HasSubstr(c.refusal));
      EXPECT_FALSE(fs::exists(temp() / "fax.tif"));
      if (fs::exists(dir / "cache" / "elsewhere")) {
        EXPECT_TRUE(fs::is_empty(dir / "cache" / "elsewhere"));
      }
    }
  }
}

TEST_F(AttachmentFolderTest, RefusesANameThatIsNotOnePlainName) {
  // Unlike literalFileName, create does not reduce such names to a usable part, it refuses them.
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(folder.create(name).file) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "cache")) << "a refused name creates nothing, not even the folder";
}

TEST_F(AttachmentFolderTest, IsCreatedForTheUserAloneWithItsFilesReadableByNoOneElse) {
  // Under this mask a directory asked for with 0700 comes out as 0500, so the exact mode checked
  // below needs setting after creation. The mask belongs to the whole process and is put back
  // straight after the save.
  const mode_t umask = ::umask(0277);  // even one that would take the owner's rights away
  const std::optional<SavedFile> file(saved("fax.tif", "II*"));
  ::umask(umask);
  EXPECT_EQ(file->path(), temp() / "fax.tif");
  EXPECT_EQ(fs::status(temp()).permissions(), fs::perms::owner_all);
  // The owner's bits are masked out and left open; every other bit must be zero.
  EXPECT_EQ(fs::status(file->path()).permissions() & ~fs::perms::owner_all, fs::perms::none);
  EXPECT_EQ(readFile(file->readablePath()), "II*");
}

TEST_F(AttachmentFolderTest, AFolderOfTheFileNameCannotBeReplaced) {
  makeFolder();
  // The inner folder makes the obstacle non-empty, so it would be lost only to a recursive
  // removal, which a save must not do.
  fs::create_directories(temp() / "fax.tif" / "inner");

  EXPECT_FALSE(folder.create("fax.tif").file);
  EXPECT_TRUE(fs::exists(temp() / "fax.tif" / "inner"));
}

}  // namespace
}  // namespace trevasse::platform
