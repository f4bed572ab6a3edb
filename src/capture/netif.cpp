/*
 * Reads the host's interfaces through getifaddrs, whose list has one entry per address, and groups
 * the entries by interface name. Socket addresses and netmasks both pass through fromSockaddr,
 * which gives nothing for families other than IPv4 and IPv6. HostAddrs flattens the grouped result
 * into texts.
 */
#include "capture/netif.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "capture/pcap.h"

namespace qv::capture {

namespace {

// Accepts null, since getifaddrs leaves the address or netmask pointer null where an entry has
// none. The bytes are already in network order and need no swapping.
std::optional<IpAddr> fromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return IpAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return IpAddr::V6(std::span<const uint8_t, 16>(b, 16));
  }
  return std::nullopt;
}

int prefixLen(const sockaddr* mask) {
  auto m = fromSockaddr(mask);
  if (!m) return 0;
  int n = 0;
  for (int i = 0; i < m->len; ++i) n += std::popcount(m->bytes[static_cast<size_t>(i)]);
  return n;
}

uint32_t flagsOf(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kIfUp;
  if (f & IFF_BROADCAST) out |= kIfBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfPointToPoint;
  if (f & IFF_MULTICAST) out |= kIfMulticast;
  if (f & IFF_RUNNING) out |= kIfRunning;
  return out;
}

}  // namespace

std::string IfAddr::String() const {
  return fmt::format("{}/{}", IP.String(), PrefixLen);
}

Result<std::vector<OsInterface>> OsInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Err(fmt::format("getifaddrs: {}", std::strerror(errno)));
  // Frees the system's list on every way out; names and addresses are copied before that.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::vector<OsInterface> out;
  for (const ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const OsInterface& i) { return i.Name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, flagsOf(a->ifa_flags), {}});
      // push_back may move the elements, so the iterator is taken afresh.
      it = out.end() - 1;
    }
    // An entry without an IP address adds none, but its interface stays listed.
    if (auto ip = fromSockaddr(a->ifa_addr)) it->Addrs.push_back({*ip, prefixLen(a->ifa_netmask)});
  }
  return out;
}

Result<std::vector<std::string>> HostAddrs() {
  auto ifs = OsInterfaces();
  if (!ifs) return Err(ifs.error());
  std::vector<std::string> out;
  for (const auto& i : *ifs) {
    for (const auto& a : i.Addrs) out.push_back(a.String());
  }
  return out;
}

}  // namespace qv::capture
