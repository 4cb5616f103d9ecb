#pragma once

#include <string>
#include <string_view>

// Error texts shared by the transports; not part of the library's interface.
namespace trevasse::mailstore::transport {

// "send: <which>: <why>", with control characters escaped so that
// the text stays on one line.
std::string sendError(std::string_view which, std::string_view why);

// "transport: <url>: <why>", for a local address (sendmail:PATH,
// maildir:PATH), which holds no credential; a server's address goes through
// invalidAddressError.
std::string transportError(std::string_view url, std::string_view why);

// "logon: the smtp address of profile Office is not valid: <why> (smtp://***@***)":
// the address masked, since any part of it may be the password.
std::string invalidAddressError(std::string_view profileName, std::string_view url,
                                std::string_view why);

}  // namespace trevasse::mailstore::transport
