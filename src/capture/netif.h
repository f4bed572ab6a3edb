// The operating system's network interfaces with their addresses, as the device and
// binding logic needs them (names, state flags, and addresses with prefix lengths).
#pragma once

#include <string>
#include <vector>

#include "capture/ipaddr.h"
#include "core/error.h"

namespace qv::capture {

struct IfAddr {
  IpAddr IP;
  int PrefixLen = 0;
  // "address/prefix", the form interface address lists print in.
  std::string String() const;
};

struct OsInterface {
  std::string Name;
  uint32_t Flags = 0;  // kIfUp, kIfLoopback, ... (capture/pcap.h)
  std::vector<IfAddr> Addrs;
};

// Every interface of the host, in the system's order, with its IPv4 and IPv6 addresses.
Result<std::vector<OsInterface>> OsInterfaces();

// Every address of the host, as "address/prefix" texts.
Result<std::vector<std::string>> HostAddrs();

}  // namespace qv::capture
