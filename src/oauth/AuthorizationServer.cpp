/*
 * Asks an OAuth 2 authorization server for tokens or a device code by posting a form through
 * libcurl. Each grant builds its own fields and passes through grant(), which turns the token
 * endpoint's JSON into tokens or a reason; the device request reads its own answer. Both rest on
 * post(), which checks the address, adds the client's credentials and carries out a single HTTP
 * request. Failures are sorted into permanent and transient ones. Nothing is kept between calls
 * but the settings and the clock, and no method waits or retries by itself.
 */
#include "oauth/AuthorizationServer.h"

#include <nlohmann/json.hpp>

#include "oauth/CurlSupport.h"
#include "platform/LoopbackHost.h"
#include "platform/TextUtil.h"

namespace trevasse::oauth {
namespace {

// An answer of an authorization server is a few hundred bytes; anything
// beyond this is not one.
constexpr std::size_t kReplyLimit = 64 * 1024;
constexpr long kConnectSeconds = 20;

// libcurl may call this several times for one answer, so the limit is on the sum: with 60,000
// bytes held, 6,000 more would make 66,000, over 65,536, and are refused. Returning another count
// than was handed in makes curl_easy_perform fail, which post() reports as a transient failure.
std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* body = static_cast<std::string*>(userData);
  const std::size_t n = size * count;
  if (body->size() + n > kReplyLimit) return 0;  // libcurl ends the transfer
  body->append(data, n);
  return n;
}

// Only the values are escaped, so the names must be plain form-safe words, as the callers'
// literals are. A refresh token "a/b+c" becomes refresh_token=a%2Fb%2Bc; unescaped, the plus would
// be read as a space.
std::string formEncode(CURL* curl, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string form;
  for (const auto& [name, value] : fields) {
    char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    if (!form.empty()) form += '&';
    form += name + "=" + (escaped != nullptr ? escaped : "");
    curl_free(escaped);
  }
  return form;
}

// A server's own words, made safe for one line of a reason and kept short.
std::string serverWords(std::string_view text) {
  // Line breaks and other control bytes become spaces, so "bad\nscope" stays on one line. The cast
  // matters where char is signed: without it, bytes from 0x80 up would count as negative and UTF-8
  // letters would be blanked.
  std::string out;
  for (char c : text.substr(0, 200)) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

// A missing field, a null and a value of another type all come back as an empty string, so callers
// need only test for emptiness.
std::string stringField(const nlohmann::json& json, const char* name) {
  const auto found = json.find(name);
  return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "3600" and 3600 both give 3600. A fraction, a text without leading digits or a number too big
// for long long gives `otherwise`, since the exceptions of stoll end here.
long long numberField(const nlohmann::json& json, const char* name, long long otherwise) {
  const auto found = json.find(name);
  if (found == json.end()) return otherwise;
  if (found->is_number_integer()) return found->get<long long>();
  // Some servers write their numbers as strings.
  if (found->is_string()) {
    try {
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return otherwise;
}

}  // namespace

AuthorizationServer::AuthorizationServer(OAuthSettings settings, Now now)
    : settings_(std::move(settings)), now_(std::move(now)) {
  initialiseCurlOnce();
}

// Done means only that an HTTP answer came, whatever its status; the callers judge reply.status.
// The body is appended to, so `reply` must come in empty. `fields` is taken by value because the
// credentials are added to it.
base::Outcome AuthorizationServer::post(const std::string& endpoint, const char* which,
                                        Fields fields, HttpReply& reply) {
  const std::string what = oauthWhat(settings_) + ": " + which + ": ";
  CurlUrl url(curl_url());
  // Both start as null so that the failure branch can free them whichever step failed; curl_free
  // accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  // With no flags set, libcurl does not guess a scheme, so "host/token" is refused here rather
  // than taken as plain HTTP.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    curl_free(host);
    return base::Outcome::permanent(what + "not a valid address: " + serverWords(endpoint));
  }
  const std::string schemeText = scheme;
  const bool loopback = platform::isLiteralLoopbackHost(host);
  curl_free(scheme);
  curl_free(host);
  if (schemeText != "https" && !(schemeText == "http" && loopback)) {
    return base::Outcome::permanent(
        what + "the address must be https:// (http:// only on a loopback address)");
  }

  CurlEasy handle(curl_easy_init());
  if (!handle) return base::Outcome::transient(what + "cannot start libcurl");
  CURL* curl = handle.get();
  std::string secret;
  // The secret is read for each request, and a failure to read it ends the call before anything is
  // sent.
  if (base::Outcome read = readClientSecret(settings_, secret); read.failed()) return read;
  fields.emplace_back("client_id", settings_.clientId);
  if (!secret.empty()) fields.emplace_back("client_secret", secret);
  // libcurl keeps only a pointer to the form, as it does to the header list, so both must live
  // until curl_easy_perform returns.
  const std::string form = formEncode(curl, fields);
  CurlList headers(curl_slist_append(nullptr, "Accept: application/json"));
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemeText.c_str());
  // A redirect is not followed, so the form with its secret and grant goes to no address but the
  // one checked above. In grant() a 302 then ends as a transient failure.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The profile's own authority is trusted besides the system's, as the
  // store and the transport trust it.
  CombinedBundle bundle;
  // The bundle is declared outside this block because its file must still exist when the transfer
  // runs.
  if (!settings_.caFile.empty()) {
    if (base::Outcome made = bundle.trustIn(curl, settings_.caFile,
                                            [&](std::string_view file, std::string_view why) {
                                              return what + std::string(file) + ": " +
                                                     std::string(why);
                                            });
        made.failed()) {
      return made;
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // This bounds the whole request, the connecting included; libcurl takes zero as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));

  const CURLcode result = curl_easy_perform(curl);
  // HTTP error statuses do not land here, only transfers that failed. A refused certificate is
  // permanent because asking again would not change it; timeouts and lost connections are worth
  // another try.
  if (result != CURLE_OK) {
    const std::string why = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE)
      return base::Outcome::permanent(what + "certificate refused: " + why);
    return base::Outcome::transient(what + why);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return base::Outcome::done();
}

// Tokens are taken only from a 200 with a non-empty access_token. The expiry is counted from the
// moment the answer is read: at 12:00:00, an expires_in of 1800 gives 12:30:00.
GrantReply AuthorizationServer::grant(Fields fields) {
  GrantReply answer;
  HttpReply reply;
  answer.outcome = post(settings_.tokenEndpoint, "token endpoint", std::move(fields), reply);
  if (answer.outcome.failed()) return answer;
  const std::string what = oauthWhat(settings_) + ": token endpoint: ";
  // With exceptions turned off, a body that is not JSON gives a discarded value that is no object,
  // so a proxy's HTML page falls through to the transient failure at the end.
  const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status == 200 && json.is_object() && !stringField(json, "access_token").empty()) {
    // The mail servers take a bearer token only; another kind of token would
    // be sent as if it were one and refused at every log-in. The type's case
    // does not count, and a server that names none is taken at its word.
    if (const std::string type = stringField(json, "token_type");
        !type.empty() && !platform::equalsIgnoringCase(type, "Bearer")) {
      answer.outcome =
          base::Outcome::permanent(what + "the token is of type \"" + serverWords(type) +
                                   "\", not Bearer, which the mail servers take");
      return answer;
    }
    answer.tokens.accessToken = stringField(json, "access_token");
    answer.tokens.refreshToken = stringField(json, "refresh_token");
    // Without a lifetime the token is taken to be good for an hour, the
    // usual one; a refusal by the mail server renews it sooner.
    answer.tokens.accessExpiry =
        now_() + std::chrono::seconds(numberField(json, "expires_in", 3600));
    return answer;
  }
  // The code is kept raw for callers to compare. A device poll still waiting for the user
  // typically gets a 400 with "authorization_pending", which is a permanent outcome here, so the
  // caller must look at `error` before giving up.
  answer.error = json.is_object() ? stringField(json, "error") : std::string();
  // A 503 stays transient even when it names an error, and so does a 400 that names none.
  if (reply.status >= 400 && reply.status < 500 && !answer.error.empty()) {
    const std::string description = stringField(json, "error_description");
    answer.outcome = base::Outcome::permanent(
        what + "refused: " + serverWords(answer.error) +
        (description.empty() ? std::string() : " (" + serverWords(description) + ")"));
    return answer;
  }
  answer.outcome = base::Outcome::transient(what + "the server answers " +
                                            std::to_string(reply.status) + " without tokens");
  return answer;
}

GrantReply AuthorizationServer::refresh(const std::string& refreshToken) {
  Fields fields = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
  // Without a scope field the server keeps to the scope first granted.
  if (!settings_.scope.empty()) fields.emplace_back("scope", settings_.scope);
  return grant(std::move(fields));
}

// Polls once and returns; keeping the interval between polls is up to the caller.
GrantReply AuthorizationServer::pollDevice(const std::string& deviceCode) {
  return grant({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                {"device_code", deviceCode}});
}

// The redirect address must be the same as in the authorization request, and the verifier the one
// its challenge was made from, or the server refuses the code.
GrantReply AuthorizationServer::exchangeCode(const std::string& code, const std::string& verifier,
                                             const std::string& redirectUri) {
  return grant({{"grant_type", "authorization_code"},
                {"code", code},
                {"code_verifier", verifier},
                {"redirect_uri", redirectUri}});
}

base::Outcome AuthorizationServer::authorizeDevice(DeviceAuthorization& authorization) {
  const std::string what = oauthWhat(settings_) + ": device endpoint: ";
  if (settings_.deviceEndpoint.empty())
    return base::Outcome::permanent(oauthWhat(settings_) +
                                    ": the profile has no OAuth2DeviceEndpoint");
  HttpReply reply;
  if (base::Outcome posted =
          post(settings_.deviceEndpoint, "device endpoint", {{"scope", settings_.scope}}, reply);
      posted.failed()) {
    return posted;
  }
  const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
  if (!json.is_object()) {
    return base::Outcome::transient(what + "the server answers " + std::to_string(reply.status) +
                                    " without an authorization");
  }
  if (reply.status != 200) {
    return base::Outcome::permanent(what + "refused: " + serverWords(stringField(json, "error")));
  }
  authorization.deviceCode = stringField(json, "device_code");
  authorization.userCode = stringField(json, "user_code");
  // One of the big services writes verification_url, as drafts of the RFC did.
  authorization.verificationUri = stringField(json, "verification_uri");
  if (authorization.verificationUri.empty())
    authorization.verificationUri = stringField(json, "verification_url");
  authorization.verificationUriComplete = stringField(json, "verification_uri_complete");
  authorization.expiresIn = std::chrono::seconds(numberField(json, "expires_in", 600));
  // A missing interval gives 5 seconds, and 0 or less is raised to 1 so that a caller pausing this
  // long never polls without a break.
  authorization.interval = std::chrono::seconds(std::max(1LL, numberField(json, "interval", 5)));
  if (authorization.deviceCode.empty() || authorization.userCode.empty() ||
      authorization.verificationUri.empty()) {
    return base::Outcome::permanent(what +
                                    "the answer lacks the device code, the user code or "
                                    "the verification address");
  }
  return base::Outcome::done();
}

}  // namespace trevasse::oauth
