#include "platform/LoopbackHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace trevasse::platform {
namespace {

bool isIpv4Loopback(const std::string& text) {
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool isIpv6Loopback(const std::string& text) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool isLiteralLoopbackHost(std::string_view host) {
  // inet_pton reads a C string, so a host with a NUL inside would be judged
  // by its part before the NUL alone; such a host is no address at all.
  if (host.find('\0') != std::string_view::npos) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return isIpv6Loopback(std::string(host.substr(1, host.size() - 2)));
  const std::string text(host);
  return isIpv4Loopback(text) || isIpv6Loopback(text);
}

}  // namespace trevasse::platform
