/*
 * Builds the one-line error texts of the transports, each starting with the stage that failed:
 * send, transport or logon.
 */
#include "mailstore/transport/TransportText.h"

#include "platform/AddressText.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::transport {

// Both parts are escaped: which may be a refused address with a line break, and why may quote a
// server or program.
std::string sendError(std::string_view which, std::string_view why) {
  return "send: " + platform::escapeForLog(which) + ": " + platform::escapeForLog(why);
}

std::string transportError(std::string_view url, std::string_view why) {
  return "transport: " + platform::escapeForLog(url) + ": " + std::string(why);
}

std::string invalidAddressError(std::string_view profileName, std::string_view url,
                                std::string_view why) {
  return "logon: " + platform::invalidAddressText(platform::addressKind(url, "transport"),
                                                  profileName, url, why);
}

}  // namespace trevasse::mailstore::transport
