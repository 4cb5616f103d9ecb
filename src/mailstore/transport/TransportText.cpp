#include "mailstore/transport/TransportText.h"

#include "platform/TextUtil.h"

namespace trevasse::mailstore::transport {

std::string sendError(std::string_view which, std::string_view why) {
  return "send: " + platform::escapeForLog(which) + ": " + platform::escapeForLog(why);
}

std::string transportError(std::string_view url, std::string_view why) {
  return "transport: " + platform::escapeForLog(withoutPassword(url)) + ": " + std::string(why);
}

std::string withoutPassword(std::string_view url) {
  const auto authorityStart = url.find("://");
  if (authorityStart == std::string_view::npos) return std::string(url);
  const auto start = authorityStart + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon)) + std::string(url.substr(start + at));
}

}  // namespace trevasse::mailstore::transport
