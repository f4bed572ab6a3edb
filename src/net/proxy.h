// Choosing a proxy: SOCKS dialers from a URL or the environment, and the per-host rules
// that send some hosts around the proxy.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "net/url.h"

namespace qv::net {

// Reads an environment variable ("" when unset); tests pass their own.
using EnvLookup = std::function<std::string(std::string_view)>;
std::string OsEnv(std::string_view name);

// Dials hosts matching the bypass rules with `bypass`, every other host with `def`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds the rules of a NO_PROXY-style list: address ranges ("10.0.0.0/8"), addresses,
  // zones ("*.example.com") and exact host names, separated by ",".
  void AddFromString(std::string_view list);

  // Whether `host` (a name or an address, without port) goes around the proxy.
  bool Bypasses(std::string_view host) const;

  Result<UniqueFd> Dial(std::string_view network, std::string_view address) const override;

 private:
  struct Network {
    std::array<uint8_t, 16> addr{};
    int family = 0;
    int bits = 0;
  };
  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<Network> bypassNetworks_;
  std::vector<std::string> bypassIPs_;  // canonical text of each address
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A dialer for a proxy URL: socks/socks5 ("host" alone means port 1080), reached
// through `forward`. Errors read "proxy: invalid URL", "proxy: invalid Host ...",
// "proxy: invalid port in ..." or "proxy: unknown scheme: ...".
Result<std::shared_ptr<const Dialer>> FromURL(const URL& u, std::shared_ptr<const Dialer> forward);

// The SOCKS proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (first usable one),
// wrapped in the NO_PROXY rules when those are set; the direct dialer when none is
// usable. Bad values are ignored.
std::shared_ptr<const Dialer> FromEnvironment(const EnvLookup& env = OsEnv);

}  // namespace qv::net
