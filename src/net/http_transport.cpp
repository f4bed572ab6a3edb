#include "net/http_transport.h"

#include <cstdlib>
#include <string>

namespace qv::net {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

class SystemHttpTransport final : public HttpTransport {
 public:
  // OpenSSL's own variables name the system store when set, as they do for every
  // OpenSSL program on the host; libcurl would otherwise use its built-in bundle path.
  SystemHttpTransport() : certFile_(envOr("SSL_CERT_FILE")), certDir_(envOr("SSL_CERT_DIR")) {}

  Result<RequestGuard> Prepare(CURL* easy, std::string_view) const override {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy unless configured
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (!certFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, certFile_.c_str());
    if (!certDir_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, certDir_.c_str());
    return RequestGuard{};
  }

 private:
  std::string certFile_;
  std::string certDir_;
};

}  // namespace

std::shared_ptr<const HttpTransport> SystemTransport() {
  static const auto transport = std::make_shared<const SystemHttpTransport>();
  return transport;
}

}  // namespace qv::net
