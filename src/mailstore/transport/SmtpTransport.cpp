/*
 * Settles everything about the server once, at construction, and then sends each mail through a
 * libcurl handle of its own. The constructor takes the URL apart, keeps the user apart from it and
 * notes whether the host is loopback. send() checks the envelope and chooses between password and
 * token; sendOnce() makes the attempt and turns libcurl's result into done, transient or
 * permanent. A refused log-on also comes back through loginDenied, which is what lets send() renew
 * a token and try a second time.
 */
#include "mailstore/transport/SmtpTransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/FileCalls.h"
#include "base/WholeFile.h"
#include "mailstore/transport/TransportText.h"
#include "model/MessagingError.h"
#include "oauth/AccessTokens.h"
#include "oauth/CurlSupport.h"
#include "platform/LoopbackHost.h"

namespace trevasse::mailstore::transport {
namespace {

using oauth::CurlEasy;
using oauth::CurlList;
using oauth::CurlUrl;
using oauth::initialiseCurlOnce;
// Text from curl_url_get must go back through curl_free, not delete.
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// One part of a parsed URL; empty when the URL has none.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  return CurlString(raw).get();
}

// SMTP wants CR LF line ends; built mail and Maildir files have LF alone.
std::string withCrLf(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32);
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Only a bare LF gains a CR, so text that already has CR LF is not doubled: "a\nb\r\n" becomes
    // "a\r\nb\r\n". The i == 0 test keeps the look-back inside the text.
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

struct Upload {
  std::string_view data;
  std::size_t position = 0;
};

// libcurl calls this until it returns 0, which ends the mail. With 40000 bytes and a 16384-byte
// buffer the calls give 16384, 16384, 7232 and 0. position never passes the end of data, so the
// subtraction cannot wrap.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* userData) {
  auto* upload = static_cast<Upload*>(userData);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->position);
  std::memcpy(buffer, upload->data.data() + upload->position, n);
  upload->position += n;
  return n;
}

}  // namespace

SmtpTransport::SmtpTransport(std::string_view url, TransportSettings settings)
    : settings_(std::move(settings)) {
  initialiseCurlOnce();
  const std::string text(url);
  // Only editing the profile can mend an address that is no address.
  const auto refuse = [&](std::string_view why) {
    return model::ProfileError(invalidAddressError(settings_.profileName, url, why));
  };
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    throw refuse("not a valid URL");
  }
  const std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "smtp" && scheme != "smtps") throw refuse("not an smtp:// or smtps:// URL");
  // Asked for directly because urlPart gives the same empty text for no password and for an empty
  // one.
  char* password = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK &&
      password != nullptr) {
    curl_free(password);
    throw refuse("a password in the address is refused; put it into the password file");
  }
  server_ = urlPart(parsed.get(), CURLUPART_HOST);
  if (server_.empty()) throw refuse("no host");
  user_ = urlPart(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  // Tested on the decoded name, since an escaped %0A is no line break before that.
  if (user_.find_first_of("\r\n") != std::string::npos) {
    throw refuse("the user name holds a line break");
  }
  // The user comes out of the URL, so the log-on rests on the options sendOnce sets.
  curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  url_ = urlPart(parsed.get(), CURLUPART_URL);
  implicitTls_ = scheme == "smtps";
  loopback_ = isLiteralLoopback(server_);
}

bool SmtpTransport::isLiteralLoopback(std::string_view host) {
  return platform::isLiteralLoopbackHost(host);
}

base::Outcome SmtpTransport::send(const std::string& envelopeFrom,
                                  const std::vector<std::string>& recipients,
                                  std::string_view message) {
  // Must come first: the addresses go into SMTP commands, where a line break would start another
  // command.
  if (base::Outcome refused = checkEnvelope(server_, envelopeFrom, recipients); refused.failed()) {
    return refused;
  }
  bool loginDenied = false;
  if (!settings_.tokens || user_.empty()) {
    return sendOnce(envelopeFrom, recipients, message, {}, loginDenied);
  }
  std::string token;
  if (base::Outcome got = settings_.tokens->current(token); got.failed()) return got;
  base::Outcome sent = sendOnce(envelopeFrom, recipients, message, token, loginDenied);
  // A refused log-on comes before MAIL FROM, so nothing went out yet and the
  // copy can go again with a fresh token.
  if (!loginDenied) return sent;
  // The old token is copied because token itself receives the new one in the same call.
  const std::string refused = token;
  if (base::Outcome got = settings_.tokens->renewed(refused, token); got.failed()) return got;
  return sendOnce(envelopeFrom, recipients, message, token, loginDenied);
}

base::Outcome SmtpTransport::sendOnce(const std::string& envelopeFrom,
                                      const std::vector<std::string>& recipients,
                                      std::string_view message, const std::string& bearer,
                                      bool& loginDenied) {
  // The second attempt arrives with this still true from the first, and early returns below must
  // not report a refused log-on.
  loginDenied = false;

  // The password is read for this sending alone, so a mended password file
  // is taken by the next one, and this copy is wiped however it ends.
  std::string password;
  // The destructor runs on every way out, exceptions included, and before password itself is
  // destroyed. explicit_bzero is used since a plain memset of a dying buffer may be optimised
  // away.
  struct Wipe {
    std::string& text;
    ~Wipe() { ::explicit_bzero(text.data(), text.size()); }
  } wipeOnReturn{password};
  if (!user_.empty() && bearer.empty() && settings_.password) {
    try {
      password = settings_.password();
    } catch (const model::MessagingError& error) {
      return error.outcome();
    }
  }

  CurlEasy handle(curl_easy_init());
  if (!handle) return base::Outcome::transient(sendError(server_, "cannot start libcurl"));
  CURL* curl = handle.get();

  // Declared outside the if so that it lives until the transfer is over.
  oauth::CombinedBundle bundle;
  if (settings_.caFile) {
    if (base::Outcome made = bundle.trustIn(curl, *settings_.caFile, sendError); made.failed()) {
      return made;
    }
  }

  CurlList rcptList;
  for (const auto& recipient : recipients) {
    curl_slist* grown = curl_slist_append(rcptList.get(), ("<" + recipient + ">").c_str());
    if (grown == nullptr) return base::Outcome::transient(sendError(server_, "out of memory"));
    // From the second recipient on, grown is the same list head that rcptList holds, so reset
    // without release would free the list just stored. When the append fails, rcptList still owns
    // the old list and frees it.
    static_cast<void>(rcptList.release());
    rcptList.reset(grown);
  }

  // libcurl keeps pointers to the upload and the recipient list, not copies, so these locals must
  // last until curl_easy_perform returns.
  const std::string wire = withCrLf(message);
  Upload upload{wire};
  // An empty sender becomes "<>", the null sender.
  const std::string mailFrom = "<" + envelopeFrom + ">";
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // A plain connection is tolerated only where the traffic never leaves the
  // machine; anywhere else STARTTLS must succeed or nothing is sent.
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   static_cast<long>(loopback_ && !implicitTls_ ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!user_.empty() && !bearer.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
    // Only the token mechanisms: a server that also offers PLAIN must not
    // be given an empty password instead.
    curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=OAUTHBEARER;AUTH=XOAUTH2");
  } else if (!user_.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcptList.get());
  // Without this, libcurl would send VRFY for the recipients instead of a mail.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(settings_.responseTimeout.count()));
  // This limit covers the whole attempt, connecting included. With the defaults, a server that
  // answers every 50 s stays within the 60 s reply limit but is cut off at 600 s. A retry with a
  // new token starts the count again.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings_.transferTimeout.count()));

  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) return base::Outcome::done();

  // Stays 0 when the server never replied, which ends as a transient failure below.
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  std::string why = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
  // libcurl does not always name the reply it failed on ("Weird server reply").
  if (const std::string code = std::to_string(reply);
      reply >= 400 && why.find(code) == std::string::npos) {
    why += " (server replied " + code + ")";
  }

  // These results are judged before the reply code, which may be an earlier, good one: a failed
  // certificate check can follow a 220 to STARTTLS and would otherwise count as transient.
  switch (result) {
    case CURLE_USE_SSL_FAILED:
      return base::Outcome::permanent(sendError(server_, "the server does not offer STARTTLS"));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return base::Outcome::permanent(sendError(server_, "certificate refused: " + why));
    case CURLE_LOGIN_DENIED:
      loginDenied = true;
      return base::Outcome::permanent(sendError(server_, "log-in refused: " + why));
    default:
      break;
  }
  if (reply >= 500 && reply < 600) return base::Outcome::permanent(sendError(server_, why));
  return base::Outcome::transient(sendError(server_, why));
}

}  // namespace trevasse::mailstore::transport
