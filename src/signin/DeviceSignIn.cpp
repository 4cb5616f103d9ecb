/*
 * Signs in with a code that the person enters on another page, and stores the tokens of either
 * kind of sign-in. signInOnDevice gets the code from the server, prints it, then pauses and polls
 * in turn until the server decides or the code's lifetime is used up. A granted reply goes to
 * storeSignIn, whose outcome becomes that of the whole sign-in.
 */
#include "signin/DeviceSignIn.h"

#include "oauth/TokenFile.h"

namespace trevasse::signin {

base::Outcome storeSignIn(const oauth::OAuthSettings& settings, const oauth::GrantReply& reply,
                          std::ostream& out) {
  // Refused before anything is written, so the token file is left as it was. Callers pass only a
  // reply whose outcome they have already checked.
  if (reply.tokens.refreshToken.empty()) {
    return base::Outcome::permanent(
        oauth::oauthWhat(settings) +
        ": the server gave no refresh token (the scope may lack offline access)");
  }
  if (base::Outcome written = oauth::writeTokenFile(settings, reply.tokens); written.failed())
    return written;
  out << "Signed in; the tokens are kept in " << settings.tokenFile.string() << "\n";
  return base::Outcome::done();
}

base::Outcome signInOnDevice(oauth::AuthorizationServer& server, std::ostream& out,
                             const std::function<void(std::chrono::seconds)>& pause) {
  const oauth::OAuthSettings& settings = server.settings();
  const std::string what = oauth::oauthWhat(settings);
  oauth::DeviceAuthorization authorization;
  if (base::Outcome asked = server.authorizeDevice(authorization); asked.failed()) return asked;

  out << "To sign in, open " << authorization.verificationUri << "\n"
      << "and enter the code " << authorization.userCode << "\n";
  if (!authorization.verificationUriComplete.empty())
    out << "(or open " << authorization.verificationUriComplete << ")\n";
  // std::endl flushes, so the code is on the screen before the first pause.
  out << "Waiting for the sign-in..." << std::endl;

  std::chrono::seconds interval = authorization.interval;
  std::chrono::seconds waited{0};
  for (;;) {
    // `waited` adds up the pauses asked for, not the time the requests take. With an interval of 5
    // and a lifetime of 900 seconds, the last of 180 polls comes at 900 and the next round stops
    // here, even if the server never says "expired_token".
    if (waited >= authorization.expiresIn) {
      return base::Outcome::permanent(what +
                                      ": the code expired before the sign-in was finished; run "
                                      "trevasse-signin " +
                                      settings.profileName + " again");
    }
    // The pause comes before the poll, so the first request too keeps the server's interval.
    pause(interval);
    waited += interval;
    const oauth::GrantReply reply = server.pollDevice(authorization.deviceCode);
    if (reply.outcome.ok()) return storeSignIn(settings, reply, out);
    // The error words are looked at before the kind of the outcome, so a pending sign-in goes on
    // whichever kind it was given.
    if (reply.error == "authorization_pending") continue;
    if (reply.error == "slow_down") {
      // The server asks for five more seconds between polls, from now on.
      interval += std::chrono::seconds(5);
      continue;
    }
    if (reply.error == "access_denied") {
      return base::Outcome::permanent(what + ": the sign-in was refused at " +
                                      authorization.verificationUri);
    }
    if (reply.error == "expired_token") {
      return base::Outcome::permanent(what +
                                      ": the code expired before the sign-in was finished; run "
                                      "trevasse-signin " +
                                      settings.profileName + " again");
    }
    // A server that cannot be reached for a moment is asked again at the
    // next poll; any other refusal ends the sign-in.
    if (reply.outcome.permanent()) return reply.outcome;
    out << reply.outcome.reason() << "; trying again" << std::endl;
  }
}

}  // namespace trevasse::signin
