#include "signin/BrowserSignIn.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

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

// All of `bytes` to a connection whose peer may have gone: a closed one must
// not raise SIGPIPE, whose default action would end the sign-in.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = base::retryInterrupted(
        [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void answerBrowser(int fd, const char* status, const std::string& words) {
  const std::string page = "<!doctype html><title>Trevasse</title><p>" + words + "</p>\n";
  const std::string reply = std::string("HTTP/1.1 ") + status +
                            "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  sendAll(fd, reply);
}

// The request target of a whole request ("/?code=…"); "/" for one that is
// no GET, which then has nothing to say either.
std::string targetOf(const std::string& request) {
  // "GET /?code=…&state=… HTTP/1.1"
  if (!request.starts_with("GET ")) return "/";
  const std::size_t end = request.find(' ', 4);
  return request.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

// "5 minutes", "90 seconds".
std::string durationText(std::chrono::seconds wait) {
  const long long count = wait.count();
  if (count % 60 == 0 && count > 0) {
    return std::to_string(count / 60) + (count == 60 ? " minute" : " minutes");
  }
  return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

using Clock = std::chrono::steady_clock;

// How long poll(2) may wait until `until`, rounded up so that it does not
// wake just before it and spin.
int millisecondsUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A connection to the listener while its request comes in. Anyone on this
// machine may connect, so each one has a deadline for its whole request:
// one that sends a byte now and then, or nothing, is dropped at it, and the
// browser's own connection is read beside it in the meantime.
struct Connection {
  base::UniqueFd fd;
  std::string request;
  Clock::time_point deadline;
};

// Connections read at once; more wait in the listener's queue until one
// of these has its request or is dropped.
constexpr std::size_t kConnectionsRead = 16;

// Waits for whole requests on `listener` and hands each to `answer` with
// its connection, until `answer` gives the sign-in's outcome or `giveUp`
// has come; nothing then.
std::optional<base::Outcome> serveRequests(
    int listener, const std::string& what, Clock::time_point giveUp,
    std::chrono::seconds requestDeadline,
    const std::function<std::optional<base::Outcome>(int fd, const std::string& request)>& answer) {
  std::vector<Connection> connections;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= giveUp) return std::nullopt;
    std::erase_if(connections, [&](Connection& connection) {
      if (now < connection.deadline) return false;
      answerBrowser(connection.fd.get(), "408 Request Timeout", "The request took too long.");
      return true;
    });

    Clock::time_point wakeUp = giveUp;
    std::vector<pollfd> watched;
    for (const Connection& connection : connections) {
      watched.push_back({.fd = connection.fd.get(), .events = POLLIN, .revents = 0});
      wakeUp = std::min(wakeUp, connection.deadline);
    }
    const bool accepting = connections.size() < kConnectionsRead;
    if (accepting) watched.push_back({.fd = listener, .events = POLLIN, .revents = 0});
    const int ready = ::poll(watched.data(), watched.size(), millisecondsUntil(wakeUp));
    if (ready < 0 && errno != EINTR) {
      return base::Outcome::transient(
          what + ": cannot wait for the browser: " + base::lastError().message());
    }
    if (ready <= 0) continue;

    // The connections first, in the order of `watched`; the new ones after.
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      if (watched[i].revents == 0) {
        kept.push_back(std::move(connection));
        continue;
      }
      char buffer[4096];
      std::size_t got = 0;
      // A connection closed before its request was whole asked nothing.
      if (base::readSome(connection.fd.get(), buffer, sizeof buffer, got) || got == 0) continue;
      connection.request.append(buffer, got);
      if (connection.request.find("\r\n\r\n") == std::string::npos &&
          connection.request.size() < kRequestLimit) {
        kept.push_back(std::move(connection));
        continue;
      }
      if (std::optional<base::Outcome> outcome = answer(connection.fd.get(), connection.request))
        return outcome;
    }
    connections = std::move(kept);

    if (accepting && (watched.back().revents & POLLIN) != 0) {
      // The listener does not block: a connection given up meanwhile leaves
      // nothing to accept.
      base::UniqueFd accepted(base::retryInterrupted(
          [&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
      if (accepted) {
        connections.push_back(
            {.fd = std::move(accepted), .request = {}, .deadline = Clock::now() + requestDeadline});
      }
    }
  }
}

}  // namespace

base::Outcome signInWithBrowser(oauth::AuthorizationServer& server, std::ostream& out,
                                BrowserWait wait) {
  const oauth::OAuthSettings& settings = server.settings();
  const std::string what = oauth::oauthWhat(settings);
  if (settings.authorizationEndpoint.empty()) {
    return base::Outcome::permanent(what + ": the profile has no OAuth2AuthorizationEndpoint");
  }
  // The redirect comes to a port of the loopback address that only this
  // machine can reach, chosen by the system (RFC 8252, section 7.3).
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::Outcome::transient(what +
                                    ": cannot listen on 127.0.0.1: " + base::lastError().message());
  }
  const std::string redirectUri =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  const std::string verifier = randomText(32);
  const std::string state = randomText(16);
  const std::string page =
      settings.authorizationEndpoint +
      (settings.authorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
      "response_type=code&client_id=" + percentEncoded(settings.clientId) +
      "&redirect_uri=" + percentEncoded(redirectUri) + "&scope=" + percentEncoded(settings.scope) +
      "&state=" + state + "&code_challenge=" + s256(verifier) + "&code_challenge_method=S256";
  out << "Open this address in a browser on this machine and sign in:\n"
      << page << "\n"
      << "Waiting for the browser on " << redirectUri << " ..." << std::endl;

  const auto answer = [&](int fd, const std::string& request) -> std::optional<base::Outcome> {
    std::map<std::string, std::string> fields = queryOf(targetOf(request));
    // A browser asks for more than the redirect (an icon, say).
    if (fields.empty()) {
      answerBrowser(fd, "404 Not Found", "Nothing here.");
      return std::nullopt;
    }
    // Anyone on this machine can reach the port. An answer without this
    // sign-in's state is not the browser's, and must not end the wait for
    // the one that is.
    if (fields["state"] != state) {
      answerBrowser(fd, "400 Bad Request", "This answer belongs to another sign-in.");
      out << "An answer that belongs to another sign-in (its state differs) was refused; "
             "still waiting for the browser ..."
          << std::endl;
      return std::nullopt;
    }
    if (fields.count("error") != 0) {
      answerBrowser(fd, "200 OK", "The sign-in was refused.");
      return base::Outcome::permanent(what + ": the sign-in was refused (" + fields["error"] + ")");
    }
    const oauth::GrantReply reply = server.exchangeCode(fields["code"], verifier, redirectUri);
    answerBrowser(fd, "200 OK",
                  reply.outcome.ok() ? "Signed in. You may close this page."
                                     : "The sign-in failed; see trevasse-signin.");
    if (reply.outcome.failed()) return reply.outcome;
    return storeSignIn(settings, reply, out);
  };
  std::optional<base::Outcome> outcome =
      serveRequests(listener.get(), what, Clock::now() + wait.whole, wait.request, answer);
  if (!outcome) {
    return base::Outcome::permanent(what + ": no answer from the browser in " +
                                    durationText(wait.whole) + "; run trevasse-signin --browser " +
                                    settings.profileName + " again");
  }
  return *outcome;
}

}  // namespace trevasse::signin
