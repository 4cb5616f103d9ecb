#pragma once

#include <chrono>
#include <ostream>

#include "base/Outcome.h"
#include "oauth/AuthorizationServer.h"

namespace trevasse::signin {

// The authorization code grant with PKCE (RFC 7636) and a loopback redirect
// (RFC 8252), for a service that allows mail scopes only to a browser: prints
// the address to open, waits on 127.0.0.1 (a free port) for the browser to
// come back with the code, checks that the answer carries this sign-in's
// state, and exchanges the code with the verifier for the tokens, which go
// into the token file. `wait` bounds the wait for the browser.
base::Outcome signInWithBrowser(oauth::AuthorizationServer& server, std::ostream& out,
                                std::chrono::seconds wait);

}  // namespace trevasse::signin
