#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "mailstore/imap/ImapConnection.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/dovecot/DovecotServer.h"

namespace trevasse::mailstore::imap {

// Gives the component under test a home and XDG folders of its own inside the
// test's folder, so nothing it might read or write belongs to a real station.
inline void isolateEnvironment(const std::filesystem::path& root) {
  trevasse::testing::IsolatedHome(root / "env").applyToThisProcess();
}

inline ImapOptions optionsFor(const std::string& url, const std::string& password,
                              const std::string& caFile = "") {
  ImapOptions options;
  options.url = parseImapUrl(url);
  options.password = [password] { return password; };
  options.caFile = caFile;
  options.timeout = std::chrono::seconds(10);
  return options;
}

inline std::string plainUrl(const testing::DovecotServer& server,
                            const std::string& host = "127.0.0.1",
                            const std::string& mailbox = "INBOX") {
  return "imap://" + server.user() + "@" + host + ":" + std::to_string(server.imapPort()) + "/" +
         mailbox;
}

}  // namespace trevasse::mailstore::imap
