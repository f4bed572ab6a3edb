/*
 * Reads the whole capture file once, tallying packets per port and gathering two candidate server
 * sets, then ranks one of them by traffic.
 */
#include "capture/server_ports.h"

#include <algorithm>
#include <map>
#include <set>

#include "capture/packet.h"
#include "capture/pcap.h"

namespace qv::capture {

Result<std::vector<PortCount>> BusiestServerPorts(const std::string& captureFile, size_t top) {
  auto handle = Pcap::OpenOffline(captureFile);
  if (!handle) return Err(handle.error());
  std::map<uint16_t, uint64_t> packets;
  std::set<uint16_t> opened;    // ports connections were opened to
  std::set<uint16_t> lowPorts;  // the lower port of every pair
  (*handle)->LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    packets[p.Source]++;
    packets[p.Dest]++;
    const bool syn = (p.Flags & kTcpSyn) != 0;
    const bool ack = (p.Flags & kTcpAck) != 0;
    if (syn && !ack) opened.insert(p.Dest);
    if (syn && ack) opened.insert(p.Source);
    lowPorts.insert(std::min(p.Source, p.Dest));
    return false;
  });
  (*handle)->Close();
  // A single opened port anywhere in the file discards the low-port guess, even for connections
  // whose handshake was not captured.
  const std::set<uint16_t>& servers = opened.empty() ? lowPorts : opened;
  std::vector<PortCount> out;
  for (uint16_t port : servers) out.push_back(PortCount{port, packets[port]});
  // The set yields ports in ascending order and the stable sort keeps it, so 80 precedes 443 at
  // equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const PortCount& a, const PortCount& b) { return a.Packets > b.Packets; });
  if (out.size() > top) out.resize(top);
  return out;
}

}  // namespace qv::capture
