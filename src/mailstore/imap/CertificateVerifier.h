#pragma once

#include <string>
#include <vector>

namespace trevasse::mailstore::imap {

// Decides whether a server's certificate chain is good for the host the
// program meant to reach: signed by an authority in the system's trust store
// or in the profile's CAFile, valid today, and issued for that host name or
// address. The TLS layer completes a handshake with any certificate at all,
// so this check is what stands between the password and an impostor.
class CertificateVerifier {
 public:
  // Loads the system's trusted authorities and, when caFile is not empty, the
  // ones in that PEM file. Throws model::MessagingError (permanent) when the
  // CAFile cannot be read or holds no certificate.
  explicit CertificateVerifier(const std::string& caFile);
  ~CertificateVerifier();
  CertificateVerifier(const CertificateVerifier&) = delete;
  CertificateVerifier& operator=(const CertificateVerifier&) = delete;

  // derChain holds the peer's certificates as the server sent them, its own
  // first. Throws model::MessagingError (permanent) naming `where` and the
  // reason when the chain is not trusted for host.
  void verify(const std::vector<std::string>& derChain, const std::string& host,
              const std::string& where) const;

 private:
  struct TrustList;
  TrustList* trust_;
};

}  // namespace trevasse::mailstore::imap
