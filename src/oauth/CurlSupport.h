#pragma once

// The bits of libcurl that every user of it in the station needs: the one
// global initialisation, owners for its handles, and the bundle of trusted
// authorities.

#include <curl/curl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Outcome.h"

namespace trevasse::oauth {

// curl_global_init is not thread-safe and must run once before any handle.
inline void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The system's authorities and the profile's own one in one private file,
// because libcurl takes a single bundle and a given bundle replaces the
// system's. The file goes away with this object.
class CombinedBundle {
 public:
  // The reason of a failure: what the failure was about, and why.
  using Reason = std::function<std::string(std::string_view which, std::string_view why)>;

  CombinedBundle() = default;
  CombinedBundle(const CombinedBundle&) = delete;
  CombinedBundle& operator=(const CombinedBundle&) = delete;
  ~CombinedBundle();

  // Makes the bundle of the system's authorities (as `curl` knows them) and
  // `caFile`, and has `curl` trust it. Done, or why the bundle could not be
  // made; a bundle that cannot be made now will not be made on the next
  // attempt either.
  base::Outcome trustIn(CURL* curl, const std::filesystem::path& caFile, const Reason& reason);

 private:
  std::string path_;
};

}  // namespace trevasse::oauth
