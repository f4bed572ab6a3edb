/*
 * Composes the text of a pcap filter expression from a device's endpoints. It first builds one
 * expression for untagged traffic, either grouped under a shared port or as one term per endpoint,
 * and then repeats it for each VLAN level. The text is only built here, not compiled.
 */
#include "capture/bpf.h"

#include <fmt/format.h>

#include <algorithm>

#include "capture/netdevice.h"
#include "capture/packet.h"
#include "core/log.h"

namespace qv::capture {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

Result<BpfFilter> composeBPF(bool /*supportIPv6*/, int vlanLevel, int vlanId, int subsampling,
                             bool /*captureResponses*/, int linkType, std::string_view device,
                             const std::vector<TcpAddr>& endpoints, bool isLoopback,
                             const std::optional<std::string>& deviceError) {
  // A Netdevice is built just to describe the device, its endpoints and its error in the message.
  if (endpoints.empty() || deviceError) {
    Netdevice d{std::string(device), endpoints, isLoopback, deviceError};
    return Err(fmt::format("composeBPF error: {}", d.String()));
  }
  // Only one byte of the port is tested, so 8 is the ceiling. A value of 3 gives the mask "&7" and
  // keeps one port in 8: 50008 passes, 50009 does not.
  const int exponent = std::clamp(subsampling, 0, 8);
  // The low n bits of the client port's low byte must be zero; for n = 8 the whole byte.
  const std::string mask =
      exponent > 0 && exponent < 8 ? fmt::format("&{}", (1 << exponent) - 1) : std::string();

  BpfFilter out;
  out.HasNonIPv4 = std::any_of(endpoints.begin(), endpoints.end(),
                               [](const TcpAddr& e) { return !e.IP.IsV4(); });
  // "ip proto" matches IPv4 only, plain "tcp" both families. The backslash is needed because tcp
  // is itself a keyword of the filter language.
  std::string filter = out.HasNonIPv4 ? "tcp and (" : "ip proto \\tcp and (";

  const bool onePort = std::all_of(endpoints.begin(), endpoints.end(),
                                   [&](const TcpAddr& e) { return e.Port == endpoints[0].Port; });
  // The short form names the shared port once per direction. It has no place for the per-endpoint
  // subsampling test, so it needs exponent 0.
  if (onePort && endpoints.size() > 1 && exponent == 0) {
    std::vector<std::string> dst, src;
    for (const auto& e : endpoints) {
      dst.push_back(fmt::format("dst host {}", e.IP.String()));
      src.push_back(fmt::format("src host {}", e.IP.String()));
    }
    filter += fmt::format("(dst port {} and ({})) or (src port {} and ({}))", endpoints[0].Port,
                          joined(dst, " or "), endpoints[0].Port, joined(src, " or "));
  } else {
    std::vector<std::string> terms;
    for (const auto& e : endpoints) {
      const std::string host = e.IP.String();
      // tcp[1] is the low byte of the source port and tcp[3] that of the destination port. The
      // client's port is the source on requests and the destination on replies, so both directions
      // of a connection are kept or dropped together.
      if (exponent > 0 && e.IP.IsV4()) {
        terms.push_back(fmt::format(
            "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and "
            "tcp[3]{}=0)",
            host, e.Port, mask, host, e.Port, mask));
      } else {
        // pcap's tcp[...] indexing does not work on IPv6 packets, so IPv6 endpoints are captured
        // without subsampling.
        terms.push_back(
            fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", host,
                        e.Port, host, e.Port));
      }
    }
    filter += joined(terms, " or ");
  }
  filter += ")";

  if (vlanLevel > 0) {
    if (linkType == kDltEthernet) {
      const std::string f = "(" + filter + ")";
      filter = f;
      // In pcap, each "vlan" shifts the offsets for the rest of the expression, so the untagged
      // form must come first and each further term looks one tag deeper. Level 2 with id 5 gives
      // "F or ((vlan 5) and F) or (vlan and F)", where F is the parenthesised filter.
      for (int i = 0; i < vlanLevel; ++i) {
        if (i == 0 && vlanId > 0) {
          filter += fmt::format(" or ((vlan {}) and {})", vlanId, f);
        } else {
          filter += fmt::format(" or (vlan and {})", f);
        }
      }
    } else {
      // Other link types keep the untagged filter and still succeed.
      log::Warnf("Cannot support VLAN in {} due to DLT: {} != DLT_EN10MB", device, linkType);
    }
  }
  out.Text = std::move(filter);
  return out;
}

}  // namespace qv::capture
