// One HTTPS (or HTTP) request through the configured transport, driven by the proxy
// system tests: they start real proxies and a server, then run this case with
//   QV_NETCHECK_URL       the URL to fetch
//   QV_NETCHECK_PROXY     proxy-uri ("" for none, "auto" for the environment)
//   QV_NETCHECK_OVERRIDE  "1": override-os-certs
//   QV_NETCHECK_SKIP      "1": skip-certs
//   QV_NETCHECK_TIMEOUT_MS  optional whole-request limit
//   QV_NETCHECK_OUT       file that receives "status=N body=..." or "error=..."
// Without QV_NETCHECK_URL the case is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "net/net_setup.h"

namespace qv::net {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string fetch(const std::string& url) {
  auto t = NetSetup(OsEnv("QV_NETCHECK_PROXY"), OsEnv("QV_NETCHECK_OVERRIDE") == "1",
                    OsEnv("QV_NETCHECK_SKIP") == "1");
  if (!t) return "setup-error=" + t.error();
  CURL* easy = curl_easy_init();
  std::string body;
  std::string result;
  {
    auto guard = (*t)->Prepare(easy, url);
    if (!guard) {
      curl_easy_cleanup(easy);
      return "error=" + guard.error();
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (auto limit = OsEnv("QV_NETCHECK_TIMEOUT_MS"); !limit.empty())
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::stol(limit));
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      result = std::string("error=") + curl_easy_strerror(rc) + ": " + errbuf;
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      result = "status=" + std::to_string(status) + " body=" + body;
    }
  }
  curl_easy_cleanup(easy);
  return result;
}

TEST(TransportLive, Fetch) {
  std::string url = OsEnv("QV_NETCHECK_URL");
  if (url.empty()) GTEST_SKIP() << "run by the proxy system tests";
  std::string result = fetch(url);
  std::ofstream(OsEnv("QV_NETCHECK_OUT")) << result;
  std::cout << result << "\n";
}

}  // namespace
}  // namespace qv::net
