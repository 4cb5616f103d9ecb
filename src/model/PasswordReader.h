#pragma once

#include <functional>
#include <string>

namespace trevasse::model {

// Where a connection gets the password it logs in with. It is called for
// every log-in and reads the password afresh (from the profile's password
// file), so that a mended file is taken at the next try without a restart,
// and no copy of the password has to be kept between two log-ins. Throws
// MessagingError when the password cannot be had. An empty reader: the
// profile names no password.
using PasswordReader = std::function<std::string()>;

}  // namespace trevasse::model
