/*
 * Joins the system's certificate authorities and one more file into a temporary bundle and points
 * a curl handle at it. The destructor deletes that file, so the object must outlive the handle's
 * transfers.
 */
#include "oauth/CurlSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/FileCalls.h"
#include "base/WholeFile.h"
#include "platform/Paths.h"

namespace trevasse::oauth {
namespace {

// Where the system's certificate authorities are when libcurl does not say.
constexpr const char* kFallbackSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

CombinedBundle::~CombinedBundle() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Outcome CombinedBundle::trustIn(CURL* curl, const std::filesystem::path& caFile,
                                      const Reason& reason) {
  std::string extra;
  if (base::readWholeFile(caFile, extra)) {
    return base::Outcome::permanent(
        reason(caFile.string(), "cannot read the certificate authority file"));
  }
  char* defaultBundle = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &defaultBundle);
  const std::filesystem::path systemBundle =
      defaultBundle != nullptr ? defaultBundle : kFallbackSystemBundle;
  std::string content;
  // An unreadable system bundle is no failure: the profile's authority is then the only one
  // trusted.
  if (base::readWholeFile(systemBundle, content)) content.clear();
  // Keeps the last line of the first bundle from running into the first line of the second.
  content += '\n';
  content += extra;

  std::string pattern = (platform::temporaryDirectory() / "trevasse-ca-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return base::Outcome::permanent(reason(pattern, std::strerror(errno)));
  // Set before writing, so that the destructor also removes a half-written file.
  path_ = pattern;
  std::error_code error = base::writeAll(fd.get(), content);
  // Closing can report a late write error; an earlier error takes precedence.
  if (const std::error_code closed = fd.close(); closed && !error) error = closed;
  if (error) return base::Outcome::permanent(reason(path_, error.message()));
  curl_easy_setopt(curl, CURLOPT_CAINFO, path_.c_str());
  return base::Outcome::done();
}

}  // namespace trevasse::oauth
