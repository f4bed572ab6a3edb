#include "net/root_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

// Generated at build time from the system's certificate bundle.
extern const char kEmbeddedRootCertsPEM[];
extern const size_t kEmbeddedRootCertsSize;

namespace qv::net {

namespace {

std::once_flag loaded;
size_t certCount = 0;

size_t countCerts(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return 0;
  size_t n = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); i++)
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) n++;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return n;
}

}  // namespace

size_t EmbeddedRootCertCount() {
  std::call_once(loaded, [] {
    certCount = countCerts(std::string_view(kEmbeddedRootCertsPEM, kEmbeddedRootCertsSize));
  });
  return certCount;
}

Result<std::string_view> EmbeddedRootCerts() {
  if (EmbeddedRootCertCount() == 0) return Err("invalid PEM");
  return std::string_view(kEmbeddedRootCertsPEM, kEmbeddedRootCertsSize);
}

}  // namespace qv::net
