#pragma once

#include <chrono>
#include <ostream>

#include "base/Outcome.h"
#include "oauth/AuthorizationServer.h"

namespace trevasse::signin {

// How long the browser sign-in waits.
struct BrowserWait {
  // The whole wait for the browser's answer, from the address printed on.
  std::chrono::seconds whole{std::chrono::minutes(5)};
  // Each connection's, for its whole request.
  std::chrono::seconds request{10};
};

// The authorization code grant with PKCE (RFC 7636) and a loopback redirect
// (RFC 8252), for a service that allows mail scopes only to a browser: prints
// the address to open, waits on 127.0.0.1 (a free port) for the browser to
// come back with the code, checks that the answer carries this sign-in's
// state, and exchanges the code with the verifier for the tokens, which go
// into the token file.
//
// Every user of this machine can reach the port, so what comes to it is
// answered and the wait goes on: a request for anything else, or an answer
// with another state, gets a small page of its own, and a connection whose
// request is not whole by its deadline is dropped. Connections are read side
// by side, so none of them holds up the browser's. Without the browser's
// answer the sign-in ends once the whole wait is over.
base::Outcome signInWithBrowser(oauth::AuthorizationServer& server, std::ostream& out,
                                BrowserWait wait = {});

}  // namespace trevasse::signin
