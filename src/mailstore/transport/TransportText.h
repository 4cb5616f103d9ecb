#pragma once

#include <string>
#include <string_view>

// Error texts shared by the transports; not part of the library's interface.
namespace trevasse::mailstore::transport {

// "send: <which>: <why>", with control characters escaped so that
// the text stays on one line.
std::string sendError(std::string_view which, std::string_view why);

// "transport: <url>: <why>", with any password in the URL left out.
std::string transportError(std::string_view url, std::string_view why);

// The URL with the password of its user part (if any) left out.
std::string withoutPassword(std::string_view url);

}  // namespace trevasse::mailstore::transport
