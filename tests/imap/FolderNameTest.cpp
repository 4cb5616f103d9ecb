// Folder names from the profile (UTF-8) in the form the server takes them.

#include <gtest/gtest.h>

#include "mailstore/imap/FolderName.h"
#include "mailstore/imap/ImapUrl.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {
namespace {

TEST(FolderName, EncodesEachRunOfNonAsciiCharactersAndTheAmpersand) {
  struct Case {
    const char* utf8;
    const char* wire;
  };
  for (const Case& c : {
           Case{"INBOX", "INBOX"},
           Case{"Faxe/Eingänge", "Faxe/Eing&AOQ-nge"},
           Case{"Ünterordner", "&ANw-nterordner"},       // a run at the start
           Case{"Entwürfe-ä", "Entw&APw-rfe-&AOQ-"},     // and at the end
           Case{"Grüße äöü", "Gr&APwA3w-e &AOQA9gD8-"},  // one run of several characters
           Case{"ä-", "&AOQ--"},                         // a hyphen after a run is its own
           Case{"Tom & Jerry", "Tom &- Jerry"},
           Case{"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
           Case{"Fax 📠", "Fax &2D3c4A-"},  // past U+FFFF: a surrogate pair
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(modifiedUtf7(c.utf8), c.wire);
  }
}

TEST(FolderName, HasNoFormForATextThatIsNotUtf8) {
  for (const char* bad : {"Eing\xE4nge", "Faxe\xC3", "\xC0\xAF", "\xED\xA0\x80", "x\xFFy"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(modifiedUtf7(bad), std::nullopt);
  }
  // So a profile that names such a folder is refused at once, in words.
  try {
    parseImapUrl("imap://fax@mail.example.com/Eing%E4nge");
    ADD_FAILURE() << "accepted";
  } catch (const model::MessagingError& error) {
    EXPECT_TRUE(error.permanent());
    EXPECT_NE(std::string(error.what()).find("the folder name is not UTF-8"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace trevasse::mailstore::imap
