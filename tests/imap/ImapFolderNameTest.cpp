// A folder whose name is not ASCII, on the real Dovecot: the profile names it
// in UTF-8, and the station finds, reads and marks the mail in it.

#include <gtest/gtest.h>

#include "ImapTestSupport.h"
#include "support/cups/RunProgram.h"

namespace trevasse::mailstore::imap {
namespace {

TEST(ImapFolderName, AFolderNamedInUtf8IsSelectedReadAndMarked) {
  testing::TempDir dir;
  isolateEnvironment(dir.path());
  // Folders nest with "/", as most servers show them.
  testing::DovecotServer server(dir / "dovecot", {.separator = "/"});
  const std::string folder = "Faxe/Eing\xC3\xA4nge";
  const std::string config = server.configFile().string();
  ASSERT_EQ(testing::runProgram({"/usr/bin/doveadm", "-c", config, "mailbox", "create", "-u",
                                 server.user(), folder})
                .status,
            0);
  const std::string raw = "From: Ann <ann@example.com>\r\nSubject: Eingang\r\n\r\nHallo.\r\n";
  testing::writeFile(dir / "mail.eml", raw);
  const testing::ProgramResult saved = testing::runProgram(
      {"/bin/sh", "-c", "exec /usr/bin/doveadm -c \"$1\" save -u \"$2\" -m \"$3\" <\"$4\"", "sh",
       config, server.user(), folder, (dir / "mail.eml").string()});
  ASSERT_EQ(saved.status, 0) << saved.output;

  ImapConnection imap(optionsFor(plainUrl(server, "127.0.0.1", "Faxe/Eing%C3%A4nge"), "secret"));
  const FolderListing listing = imap.listMessages();
  ASSERT_EQ(listing.messages.size(), 1U);
  EXPECT_EQ(imap.fetchRaw(listing.uidValidity, listing.messages[0].uid), raw);
  EXPECT_TRUE(imap.setSeen(listing.uidValidity, listing.messages[0].uid, true));
  EXPECT_NE(server.flagsByUid(folder).at(listing.messages[0].uid).find("\\Seen"),
            std::string::npos);
  // The mail stayed in its folder.
  EXPECT_TRUE(server.flagsByUid("INBOX").empty());
}

}  // namespace
}  // namespace trevasse::mailstore::imap
