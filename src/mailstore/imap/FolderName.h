#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevasse::mailstore::imap {

// A folder name as IMAP4rev1 servers take it on the wire: printable ASCII
// stands for itself ("&" as "&-"), and every run of other characters goes as
// "&", its UTF-16 in base64 with "," for "/", "-". Profiles name folders in
// UTF-8 ("Faxe/Eingänge" becomes "Faxe/Eing&AOQ-nge"); a server that got the
// raw bytes would refuse the name or create another folder. Nothing for a
// text that is not well-formed UTF-8.
std::optional<std::string> modifiedUtf7(std::string_view utf8);

}  // namespace trevasse::mailstore::imap
