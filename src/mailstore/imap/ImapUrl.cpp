#include "mailstore/imap/ImapUrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>

#include "mailstore/imap/FolderName.h"
#include "model/MessagingError.h"
#include "platform/AddressText.h"
#include "platform/HexEscapes.h"
#include "platform/LoopbackHost.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore::imap {

namespace {

// The address is not usable. Until it has been read, any part of it may be
// the password, so the message shows it masked. Only editing the profile can
// mend an address that is no address.
struct Refusal {
  std::string_view url;
  std::string_view profileName;

  [[noreturn]] void operator()(const std::string& why) const {
    throw model::ProfileError("logon: " +
                              platform::invalidAddressText("imap", profileName, url, why));
  }
};

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Percent-decodes one part of the URL. Control characters, decoded or not,
// are refused: they have no place in a user name or a folder name, and a
// CR/LF must never reach the protocol.
std::string decodePart(const Refusal& refuse, std::string_view part, const std::string& what) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      // Unlike text from a sender, an address is the profile's own: a bad
      // escape in it is a mistake to report, not something to read around.
      const std::optional<char> byte = platform::hexEscapeAt(part, i);
      if (!byte) refuse("bad percent escape in the " + what);
      c = *byte;
      i += 2;
    }
    if (isControl(c)) refuse("control character in the " + what);
    out += c;
  }
  return out;
}

std::string_view stripPrefixIgnoringCase(std::string_view text, std::string_view prefix,
                                         bool& found) {
  found = text.size() >= prefix.size() &&
          platform::equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
  return found ? text.substr(prefix.size()) : text;
}

}  // namespace

std::string ImapUrl::account() const {
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return user + "@" + hostPart + ":" + std::to_string(port);
}

std::string ImapUrl::text() const {
  return std::string(transport == Transport::ImplicitTls ? "imaps://" : "imap://") + account() +
         "/" + mailbox;
}

ImapUrl parseImapUrl(std::string_view url, std::string_view profileName) {
  const Refusal refuse{url, profileName};
  ImapUrl result;
  bool found = false;
  std::string_view rest = stripPrefixIgnoringCase(url, "imaps://", found);
  if (found) {
    result.transport = Transport::ImplicitTls;
    result.port = 993;
  } else {
    rest = stripPrefixIgnoringCase(url, "imap://", found);
    if (!found) refuse("not an imap:// or imaps:// address");
    result.transport = Transport::StartTls;
    result.port = 143;
  }

  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    refuse("no user name before the host, as in imap://user@host/INBOX");
  std::string_view userInfo = authority.substr(0, at);
  if (userInfo.find(':') != std::string_view::npos) {
    refuse("a password in the address is refused; put it into the PasswordFile");
  }
  result.user = decodePart(refuse, userInfo, "user name");
  if (result.user.empty()) refuse("empty user name");

  std::string_view hostPort = authority.substr(at + 1);
  std::string_view portText;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) refuse("unclosed [ in the host");
    result.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuse("unexpected text after the host");
      portText = after.substr(1);
      if (portText.empty()) refuse("empty port");
    }
    if (!isAddressLiteral(result.host) || result.host.find(':') == std::string::npos) {
      refuse("not an IPv6 address in [ ]");
    }
  } else {
    std::size_t colon = hostPort.find(':');
    result.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = hostPort.substr(colon + 1);
      if (portText.empty()) refuse("empty port");
    }
  }
  if (result.host.empty()) refuse("no host");
  for (char c : result.host) {
    if (isControl(c) || c == ' ' || c == '%' || c == '?' || c == '#')
      refuse("bad character in the host");
  }
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      refuse("bad port");
    }
    result.port = static_cast<std::uint16_t>(value);
  }

  if (path.find_first_of("?#") != std::string_view::npos)
    refuse("queries and fragments are not supported");
  // A trailing slash adds nothing to the folder name.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  result.mailbox = path.empty() ? std::string("INBOX") : decodePart(refuse, path, "folder name");
  // Only a name in UTF-8 has a form that the server understands.
  if (!modifiedUtf7(result.mailbox)) refuse("the folder name is not UTF-8");
  return result;
}

bool isAddressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isLoopbackLiteral(const std::string& host) { return platform::isLiteralLoopbackHost(host); }

}  // namespace trevasse::mailstore::imap
