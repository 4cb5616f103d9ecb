#pragma once

#include <string_view>

namespace trevasse::platform {

// Whether host is a literal loopback address: 127.0.0.0/8 in dotted form, or
// ::1 with or without the brackets a URL puts around IPv6. Only such a host
// may be spoken to in the clear, so a name ("localhost", "127.0.0.1.example")
// never counts: what it resolves to is up to the resolver, not the station.
// Brackets hold IPv6 alone, and an IPv4-mapped ::ffff:127.0.0.1 is not taken.
bool isLiteralLoopbackHost(std::string_view host);

}  // namespace trevasse::platform
