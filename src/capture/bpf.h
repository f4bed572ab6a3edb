// The capture filter: only TCP traffic to and from the monitored endpoints, optionally
// one connection in 2^n (subsampling on the client port) and VLAN-tagged frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ipaddr.h"
#include "core/error.h"

namespace qv::capture {

struct BpfFilter {
  std::string Text;
  bool HasNonIPv4 = false;  // some endpoint is IPv6, so the filter is not IPv4-only
};

// Composes the filter text for a device's endpoints. `supportIPv6` and
// `captureResponses` do not change the text. Fails when the device has no endpoints or
// could not be resolved.
Result<BpfFilter> composeBPF(bool supportIPv6, int vlanLevel, int vlanId, int subsampling,
                             bool captureResponses, int linkType, std::string_view device,
                             const std::vector<TcpAddr>& endpoints, bool isLoopback,
                             const std::optional<std::string>& deviceError);

}  // namespace qv::capture
