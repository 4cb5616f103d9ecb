#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/Outcome.h"

namespace trevasse::oauth {

// Reads a file that holds a secret (a password, a client secret, tokens). The
// file is accepted only when it is a regular file that the running user owns
// and no one else may read, checked on the opened file itself, so that a file
// swapped in between the check and the read is not taken. `kind` names the
// file in the refusal ("a password file"); `what` begins every reason
// ("logon", "oauth: office"). The reason never holds any of the content.
base::Outcome readPrivateFile(const std::filesystem::path& path, std::string_view what,
                              std::string_view kind, std::string& content);

}  // namespace trevasse::oauth
