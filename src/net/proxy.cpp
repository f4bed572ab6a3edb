/*
 * Decides whether a connection goes through a SOCKS proxy. FromEnvironment takes the first usable
 * proxy variable, has FromURL check it and build the dialer, and wraps that in a PerHost when a
 * NO_PROXY list exists. PerHost sorts the list into ranges, addresses, zones and names, then tests
 * a host against them at dial time. Choosing a proxy opens no connection; that waits for Dial.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/split.h"
#include "core/strconv.h"
#include "net/socks5.h"

namespace qv::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address in its 16-byte form (IPv4 as IPv4-mapped) and its family.
struct IP {
  std::array<uint8_t, 16> b{};
  int family = 0;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.family = AF_INET;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), v6.s6_addr, 16);
    ip.family = IN6_IS_ADDR_V4MAPPED(&v6) ? AF_INET : AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool prefixMatch(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string canonical(const IP& ip) {
  return std::string(ip.b.begin(), ip.b.end());
}

}  // namespace

std::string OsEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

void PerHost::AddFromString(std::string_view list) {
  for (std::string_view item : Split(list, ',')) {
    std::string_view host = trim(item);
    if (host.empty()) continue;
    if (host.find('/') != std::string_view::npos) {
      // An address range; one that does not read is ignored.
      size_t slash = host.find('/');
      auto ip = parseIP(host.substr(0, slash));
      auto bits = strconv::ParseUint(host.substr(slash + 1), 10, 8);
      if (!ip || !bits) continue;
      int maxBits = ip->family == AF_INET ? 32 : 128;
      if (host.substr(slash + 1).starts_with('+') || static_cast<int>(*bits) > maxBits) continue;
      Network n;
      n.addr = ip->b;
      n.family = ip->family;
      n.bits = static_cast<int>(*bits) + (ip->family == AF_INET ? 96 : 0);
      bypassNetworks_.push_back(n);
      continue;
    }
    if (auto ip = parseIP(host)) {
      bypassIPs_.push_back(canonical(*ip));
      continue;
    }
    if (host.starts_with("*.")) {
      std::string zone(host.substr(1));
      if (zone.ends_with('.')) zone.pop_back();
      // Only "*." gets here without a dot, its own having been popped; Bypasses calls substr(1),
      // which would throw on an empty zone.
      if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
      bypassZones_.push_back(std::move(zone));
      continue;
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    bypassHosts_.emplace_back(host);
  }
}

// An address is tested against ranges and addresses, a name against zones and names. Names are not
// resolved, so one that points into a listed range is not matched by it.
bool PerHost::Bypasses(std::string_view host) const {
  if (auto ip = parseIP(host)) {
    for (const Network& n : bypassNetworks_)
      if (n.family == ip->family && prefixMatch(n.addr, ip->b, n.bits)) return true;
    for (const std::string& b : bypassIPs_)
      if (b == canonical(*ip)) return true;
    return false;
  }
  for (const std::string& zone : bypassZones_) {
    if (host.ends_with(zone)) return true;
    if (host == std::string_view(zone).substr(1)) return true;
  }
  for (const std::string& h : bypassHosts_)
    if (host == h) return true;
  return false;
}

Result<UniqueFd> PerHost::Dial(std::string_view network, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  return (Bypasses(hp->Host) ? bypass_ : def_)->Dial(network, address);
}

Result<std::shared_ptr<const Dialer>> FromURL(const URL& u, std::shared_ptr<const Dialer> forward) {
  if (u.Host.empty() || u.Scheme.empty()) return Err("proxy: invalid URL");
  std::string host = u.Host;
  if (u.Port().empty()) host += ":1080";
  auto hp = SplitHostPort(host);
  if (!hp) return Err("proxy: invalid Host " + host);
  auto port = strconv::ParseUint(hp->Port, 10, 64);
  if (!port || *port < 1 || *port > 65535) return Err("proxy: invalid port in " + host);
  if (u.Scheme == "socks5" || u.Scheme == "socks") {
    auto d = std::make_shared<socks5>();
    if (u.HasUser) {
      d->user = u.User;
      d->password = u.Password;
    }
    d->network = "tcp";
    d->addr = host;
    d->forward = std::move(forward);
    return std::shared_ptr<const Dialer>(std::move(d));
  }
  // No other proxy scheme is registered in this program.
  return Err("proxy: unknown scheme: " + u.Scheme);
}

std::shared_ptr<const Dialer> FromEnvironment(const EnvLookup& env) {
  std::shared_ptr<const Dialer> proxy;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    // FromURL accepts just the two SOCKS schemes, so a bare "host:port" is given one here, and an
    // ALL_PROXY naming an http proxy is passed over.
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto u = ParseURL(value);
    if (!u) continue;
    auto d = FromURL(*u, Direct());
    if (!d) continue;
    proxy = *d;
    break;
  }
  // The shared direct dialer itself is returned, since BuildTransport recognises this case by
  // comparing pointers.
  if (!proxy) return Direct();
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (noProxy.empty()) return proxy;
  auto perHost = std::make_shared<PerHost>(proxy, Direct());
  perHost->AddFromString(noProxy);
  return perHost;
}

}  // namespace qv::net
