/*
 * Turns a profile's transport text into the object that sends, and holds the envelope checks that
 * transports run at the start of send(). makeTransport chooses by scheme; SMTP gets the whole URL
 * to parse itself, the local transports only an expanded path. A bad address text throws
 * ProfileError, while a bad envelope comes back as a permanent Outcome.
 */
#include "mailstore/transport/Transport.h"

#include "mailstore/transport/MaildirTransport.h"
#include "mailstore/transport/SendmailTransport.h"
#include "mailstore/transport/SmtpTransport.h"
#include "mailstore/transport/TransportText.h"
#include "model/MessagingError.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::transport {
namespace {

// Only the sender may be empty, as the null sender. A leading "-" is refused because a mail
// program could read such an argument as an option. The empty test before front() is needed, as an
// empty string has no first character.
base::Outcome checkAddress(const std::string& address, bool allowEmpty) {
  if (address.find_first_of("\r\n") != std::string::npos) {
    return base::Outcome::permanent(sendError(address, "address holds a line break"));
  }
  if (!address.empty() && address.front() == '-') {
    return base::Outcome::permanent(sendError(address, "address begins with \"-\""));
  }
  if (address.empty() && !allowEmpty) {
    return base::Outcome::permanent(sendError("(empty)", "empty recipient address"));
  }
  return base::Outcome::done();
}

// Only "~" and "~/..." are expanded. "~joe/Mail" stays as written, is therefore relative, and
// makeTransport refuses it.
std::filesystem::path expandHome(std::string_view path) {
  if (path == "~") return platform::homeDirectory();
  if (path.substr(0, 2) == "~/") return platform::homeDirectory() / std::string(path.substr(2));
  return std::filesystem::path(std::string(path));
}

// Only editing the profile can mend an address the transport cannot take as
// written.
[[noreturn]] void refuseUrl(std::string_view url, std::string_view why) {
  throw model::ProfileError(transportError(url, why));
}

// A scheme the station does not know: the text may be anything, a password
// included, so it is shown masked.
[[noreturn]] void refuseUnknown(const TransportSettings& settings, std::string_view url,
                                std::string_view why) {
  throw model::ProfileError(invalidAddressError(settings.profileName, url, why));
}

}  // namespace

// The first bad address refuses the whole mail, so no recipient gets a copy while another is
// turned down.
base::Outcome checkEnvelope(std::string_view server, const std::string& envelopeFrom,
                            const std::vector<std::string>& recipients) {
  if (base::Outcome refused = checkAddress(envelopeFrom, true); refused.failed()) return refused;
  if (recipients.empty()) {
    return base::Outcome::permanent(sendError(server, "no recipients"));
  }
  for (const auto& recipient : recipients) {
    if (base::Outcome refused = checkAddress(recipient, false); refused.failed()) return refused;
  }
  return base::Outcome::done();
}

std::unique_ptr<Transport> makeTransport(std::string_view url, const TransportSettings& settings) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) refuseUnknown(settings, url, "no scheme");
  // Only the scheme is put in upper case, so "Smtp:" matches while the case of paths and user
  // names is kept.
  const std::string scheme = platform::upperCase(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "SMTP" || scheme == "SMTPS") return std::make_unique<SmtpTransport>(url, settings);
  if (scheme == "SENDMAIL") {
    const std::filesystem::path program = expandHome(rest);
    // A relative path would depend on the current directory, and posix_spawn does not search PATH.
    // An empty path is refused here too.
    if (!program.is_absolute()) refuseUrl(url, "the program needs an absolute path");
    return std::make_unique<SendmailTransport>(program, settings.transferTimeout);
  }
  if (scheme == "MAILDIR") {
    const std::filesystem::path folder = expandHome(rest);
    if (!folder.is_absolute()) refuseUrl(url, "the folder needs an absolute path");
    return std::make_unique<MaildirTransport>(folder);
  }
  // refuseUnknown never returns, so no return value is needed here.
  refuseUnknown(settings, url, "unknown scheme (smtp, smtps, sendmail or maildir)");
}

}  // namespace trevasse::mailstore::transport
