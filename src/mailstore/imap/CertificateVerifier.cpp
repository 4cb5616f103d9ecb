#include "mailstore/imap/CertificateVerifier.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

#include "model/MessagingError.h"

namespace trevasse::mailstore::imap {

struct CertificateVerifier::TrustList {
  gnutls_x509_trust_list_t list = nullptr;
  ~TrustList() {
    if (list != nullptr) gnutls_x509_trust_list_deinit(list, 1);
  }
};

namespace {

struct Certificates {
  std::vector<gnutls_x509_crt_t> items;
  ~Certificates() {
    for (gnutls_x509_crt_t crt : items) gnutls_x509_crt_deinit(crt);
  }
};

// The reason for a refusal in a few plain words; GnuTLS's own texts are long
// and several sentences.
std::string describe(unsigned status) {
  std::string why;
  auto add = [&why](const char* text) {
    if (!why.empty()) why += ", ";
    why += text;
  };
  if ((status & GNUTLS_CERT_EXPIRED) != 0) add("it has expired");
  if ((status & GNUTLS_CERT_NOT_ACTIVATED) != 0) add("it is not valid yet");
  if ((status & GNUTLS_CERT_SIGNER_NOT_FOUND) != 0) add("its issuer is not a trusted authority");
  if ((status & GNUTLS_CERT_SIGNER_NOT_CA) != 0) add("its issuer is not an authority");
  if ((status & GNUTLS_CERT_REVOKED) != 0) add("it has been revoked");
  if ((status & GNUTLS_CERT_INSECURE_ALGORITHM) != 0)
    add("it is signed with an insecure algorithm");
  if ((status & GNUTLS_CERT_SIGNATURE_FAILURE) != 0) add("its signature is wrong");
  if ((status & GNUTLS_CERT_PURPOSE_MISMATCH) != 0) add("it is not meant for a server");
  if (why.empty()) add("it is not trusted");
  return why;
}

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw model::MessagingError("imap: " + where + ": certificate refused: " + why, true);
}

}  // namespace

CertificateVerifier::CertificateVerifier(const std::string& caFile) : trust_(new TrustList) {
  std::unique_ptr<TrustList> guard(trust_);
  if (gnutls_x509_trust_list_init(&trust_->list, 0) < 0) {
    throw model::MessagingError("imap: trust store: cannot be set up", true);
  }
  // A machine without a system store can still trust a private CAFile, so a
  // failure here is not an error by itself; a chain that nothing vouches for
  // is refused later all the same.
  gnutls_x509_trust_list_add_system_trust(trust_->list, 0, 0);
  if (!caFile.empty()) {
    int added = gnutls_x509_trust_list_add_trust_file(trust_->list, caFile.c_str(), nullptr,
                                                      GNUTLS_X509_FMT_PEM, 0, 0);
    if (added < 0) {
      throw model::MessagingError(
          "imap: " + caFile + ": CAFile cannot be read: " + gnutls_strerror(added), true);
    }
    if (added == 0)
      throw model::MessagingError("imap: " + caFile + ": CAFile holds no certificate", true);
  }
  guard.release();
}

CertificateVerifier::~CertificateVerifier() { delete trust_; }

void CertificateVerifier::verify(const std::vector<std::string>& derChain, const std::string& host,
                                 const std::string& where) const {
  if (derChain.empty()) refuse(where, "the server sent none");
  Certificates chain;
  for (const std::string& der : derChain) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) refuse(where, "cannot be examined");
    chain.items.push_back(crt);
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                         static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0)
      refuse(where, "it cannot be read");
  }

  // A certificate whose extended key usage names purposes must name the one
  // of a TLS server.
  gnutls_typed_vdata_st purpose{
      GNUTLS_DT_KEY_PURPOSE_OID,
      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  unsigned status = 0;
  int rc = gnutls_x509_trust_list_verify_crt2(trust_->list, chain.items.data(),
                                              static_cast<unsigned>(chain.items.size()), &purpose,
                                              1, 0, &status, nullptr);
  if (rc < 0) refuse(where, gnutls_strerror(rc));
  if (status != 0) refuse(where, describe(status));

  // For an address literal GnuTLS compares the IP addresses of the
  // certificate; for a name, the DNS names (with the usual wildcard rules).
  if (gnutls_x509_crt_check_hostname2(chain.items.front(), host.c_str(), 0) == 0) {
    refuse(where, "it is not issued for " + host);
  }
}

}  // namespace trevasse::mailstore::imap
