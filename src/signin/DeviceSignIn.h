#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "base/Outcome.h"
#include "oauth/AuthorizationServer.h"

namespace trevasse::signin {

// The device authorization grant (RFC 8628): asks the device endpoint for a
// code, tells the person at the keyboard where to enter it, and polls the
// token endpoint at the pace the server asks until the sign-in is granted,
// refused or expired. The tokens go into the token file. `pause` waits
// between polls; the program sleeps, a test may count.
base::Outcome signInOnDevice(oauth::AuthorizationServer& server, std::ostream& out,
                             const std::function<void(std::chrono::seconds)>& pause);

// Stores the tokens of a granted sign-in, refusing an answer without a
// refresh token (the station could not renew its access without one).
base::Outcome storeSignIn(const oauth::OAuthSettings& settings, const oauth::GrantReply& reply,
                          std::ostream& out);

}  // namespace trevasse::signin
