// One API call (GetConfig) through the transport NetSetup configures, driven by the proxy
// system tests with real proxies and the API stand-in:
//   QV_APICHECK_BASE   the API base URI        QV_APICHECK_TOKEN  its token
//   QV_NETCHECK_PROXY  proxy-uri               QV_NETCHECK_OUT    result file
// Without QV_APICHECK_BASE the case is skipped.
#include <gtest/gtest.h>

#include <fstream>

#include "api/client.h"
#include "net/net_setup.h"

namespace qv::api {
namespace {

TEST(ClientThroughProxyLive, GetConfig) {
  std::string base = net::OsEnv("QV_APICHECK_BASE");
  if (base.empty()) GTEST_SKIP() << "run by the proxy system tests";
  std::string result;
  // The client is made first and takes the process-wide transport, as at start-up.
  auto client = NewClient(base, net::OsEnv("QV_APICHECK_TOKEN"), net::DefaultTransport());
  auto transport = net::NetSetup(net::OsEnv("QV_NETCHECK_PROXY"), false, false);
  if (!transport) {
    result = "setup-error=" + transport.error();
  } else {
    auto cfg = client->Agents.GetConfig(5, "qv-docdb-query");
    if (!cfg) {
      result = "error=" + cfg.error();
    } else {
      result = "ok";
      for (const auto& [k, v] : *cfg) result += " " + k + "=" + v;
    }
  }
  std::ofstream(net::OsEnv("QV_NETCHECK_OUT")) << result;
}

}  // namespace
}  // namespace qv::api
