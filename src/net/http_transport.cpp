#include "net/http_transport.h"

namespace qv::net {

namespace {

class SystemHttpTransport final : public HttpTransport {
 public:
  Result<RequestGuard> Prepare(CURL* easy, std::string_view) const override {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy unless configured
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    return RequestGuard{};
  }
};

}  // namespace

std::shared_ptr<const HttpTransport> SystemTransport() {
  static const auto transport = std::make_shared<const SystemHttpTransport>();
  return transport;
}

}  // namespace qv::net
