/*
 * Signs in through a browser on this machine, from the printed address to the stored tokens.
 * signInWithBrowser opens its listening socket first, because the port it gets is part of the
 * redirect address, then makes a new verifier and state and prints the address to open. From there
 * it takes one connection at a time: nextRequest gives the request target, queryOf splits it into
 * fields, and answerBrowser sends a short page back. The verifier and the state live only in that
 * call, so an answer can finish only the run that printed its address.
 */
#include "signin/BrowserSignIn.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <map>

#include "base/FileCalls.h"
#include "base/Interrupted.h"
#include "base/UniqueFd.h"
#include "platform/HexEscapes.h"
#include "signin/DeviceSignIn.h"

namespace trevasse::signin {
namespace {

// A browser's request is a line and some headers; more is not one.
constexpr std::size_t kRequestLimit = 16 * 1024;

// Collects the bytes in `bits` and writes a digit whenever six bits are waiting. What shifts out
// of the top of `bits` has already been written, so the length of the input does not matter. No
// '=' padding is added; RFC 7636 wants the challenge without it.
std::string base64Url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 0x3F];
    }
  }
  // Two or four bits can be left over; they become the high bits of a last digit, with zeros
  // below. The single byte 0xFF first gives 63, '_', and its last two bits give 110000, which is
  // 48, 'w'.
  if (count > 0) out += kDigits[(bits << (6 - count)) & 0x3F];
  return out;
}

// `size` unpredictable bytes as base64url text, for the verifier and the state.
std::string randomText(std::size_t size) {
  std::string bytes(size, '\0');
  // A short count is a failure too, or the rest of the text would come from bytes that are still
  // zero.
  if (::getrandom(bytes.data(), size, 0) != static_cast<ssize_t>(size))
    throw std::runtime_error("no random bytes");
  return base64Url(bytes);
}

// Hashes the verifier's text, not the random bytes behind it, because the server repeats the hash
// on the text that the exchange sends. The digest may hold zero bytes, so its length is passed on
// explicitly; 32 bytes become 43 characters.
std::string s256(const std::string& verifier) {
  std::array<char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, verifier.data(), verifier.size(), digest.data());
  return base64Url(std::string_view(digest.data(), digest.size()));
}

// Keeps the characters that RFC 3986 calls unreserved and escapes each other byte on its own, so
// ':' (0x3A) becomes "%3A" and a space "%20". The bytes are taken as unsigned, which std::isalnum
// and the index into kHex both need.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A query field as a browser writes a form: "%HH" escapes, '+' for a space.
std::string percentDecoded(std::string_view text) {
  return platform::hexEscapesDecoded(text, '%', '+');
}

// Splits at '&' and '=' before decoding, so an escaped "%26" inside a value does not cut it in
// two. A piece without '=' is dropped, and of two fields with the same name the later one stays. A
// target without a query gives an empty map.
std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> fields;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return fields;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no '&' after it, so the extra character is taken off only where there is
    // one.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    fields[percentDecoded(pair.substr(0, equals))] = percentDecoded(pair.substr(equals + 1));
  }
  return fields;
}

// `words` goes into the page as HTML, unescaped; the callers here pass fixed sentences. The result
// of the write is dropped because the sign-in does not depend on whether the browser shows the
// page.
void answerBrowser(int fd, const char* status, const std::string& words) {
  const std::string page = "<!doctype html><title>Trevasse</title><p>" + words + "</p>\n";
  const std::string reply = std::string("HTTP/1.1 ") + status +
                            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  static_cast<void>(base::writeAll(fd, reply));
}

// The request target of one browser request on `listener` ("/?code=…"), or
// empty when none came in time.
std::string nextRequest(int listener, std::chrono::seconds wait, base::UniqueFd& connection) {
  pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
  if (base::retryInterrupted(
          [&] { return ::poll(&ready, 1, static_cast<int>(wait.count() * 1000)); }) <= 0) {
    return {};
  }
  connection.reset(
      base::retryInterrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
  if (!connection) return {};
  std::string request;
  char buffer[4096];
  // The whole text is searched each time, since the blank line that ends the headers may be split
  // between two reads. Ten seconds of silence, an error or the end of the stream also ends the
  // loop, and what has come by then is still used.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kRequestLimit) {
    pollfd readable{.fd = connection.get(), .events = POLLIN, .revents = 0};
    if (base::retryInterrupted([&] { return ::poll(&readable, 1, 10'000); }) <= 0) break;
    std::size_t got = 0;
    if (base::readSome(connection.get(), buffer, sizeof buffer, got) || got == 0) break;
    request.append(buffer, got);
  }
  // "GET /?code=…&state=… HTTP/1.1"
  if (!request.starts_with("GET ")) return "/";
  // Takes what stands between the method and the next space, or all the rest when the line was cut
  // short.
  const std::size_t end = request.find(' ', 4);
  return request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

}  // namespace

base::Outcome signInWithBrowser(oauth::AuthorizationServer& server, std::ostream& out,
                                std::chrono::seconds wait) {
  const oauth::OAuthSettings& settings = server.settings();
  const std::string what = oauth::oauthWhat(settings);
  if (settings.authorizationEndpoint.empty()) {
    return base::Outcome::permanent(what + ": the profile has no OAuth2AuthorizationEndpoint");
  }
  // The redirect comes to a port of the loopback address that only this
  // machine can reach, chosen by the system (RFC 8252, section 7.3).
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which makes bind choose a free one; getsockname then writes the chosen port
  // back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The chain stops at the first call that fails, and the message is built straight after it.
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::Outcome::transient(what +
                                    ": cannot listen on 127.0.0.1: " + base::lastError().message());
  }
  // The same text goes into the printed address and into the exchange, because the server compares
  // the two.
  const std::string redirectUri =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const std::string verifier = randomText(32);
  const std::string state = randomText(16);
  // Only the hash of the verifier appears here; the verifier itself is first sent in the exchange.
  // The state and the hash need no escaping, as base64url digits are all unreserved. An endpoint
  // that already has a query is continued with '&'.
  const std::string page =
      settings.authorizationEndpoint +
      (settings.authorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
      "response_type=code&client_id=" + percentEncoded(settings.clientId) +
      "&redirect_uri=" + percentEncoded(redirectUri) + "&scope=" + percentEncoded(settings.scope) +
      "&state=" + state + "&code_challenge=" + s256(verifier) + "&code_challenge_method=S256";
  out << "Open this address in a browser on this machine and sign in:\n"
      << page << "\n"
      << "Waiting for the browser on " << redirectUri << " ..." << std::endl;

  for (;;) {
    base::UniqueFd connection;
    const std::string target = nextRequest(listener.get(), wait, connection);
    if (target.empty()) {
      return base::Outcome::permanent(what +
                                      ": no answer from the browser in time; run "
                                      "trevasse-signin --browser " +
                                      settings.profileName + " again");
    }
    std::map<std::string, std::string> answer = queryOf(target);
    // A browser asks for more than the redirect (an icon, say).
    if (answer.empty()) {
      answerBrowser(connection.get(), "404 Not Found", "Nothing here.");
      continue;
    }
    // Checked before any other field is believed. A missing state reads as empty text here, and so
    // differs as well.
    if (answer["state"] != state) {
      answerBrowser(connection.get(), "400 Bad Request", "This answer belongs to another sign-in.");
      return base::Outcome::permanent(
          what + ": the browser's answer belongs to another sign-in (its state differs)");
    }
    if (answer.count("error") != 0) {
      answerBrowser(connection.get(), "200 OK", "The sign-in was refused.");
      return base::Outcome::permanent(what + ": the sign-in was refused (" + answer["error"] + ")");
    }
    // The exchange runs while the browser still waits, so that the page can tell how it went.
    const oauth::GrantReply reply = server.exchangeCode(answer["code"], verifier, redirectUri);
    answerBrowser(connection.get(), "200 OK",
                  reply.outcome.ok() ? "Signed in. You may close this page."
                                     : "The sign-in failed; see trevasse-signin.");
    if (reply.outcome.failed()) return reply.outcome;
    return storeSignIn(settings, reply, out);
  }
}

}  // namespace trevasse::signin
