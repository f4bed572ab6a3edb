// A capture source that replays prepared packets through one reusable record, the way the
// capture handle hands out frames. For tests, benchmarks and fuzz targets of the sniffer.
#pragma once

#include <atomic>
#include <vector>

#include "capture/pcap.h"

namespace qv::testing {

class ReplaySource : public capture::TcpPacketGenerator {
 public:
  std::vector<capture::TcpPacket> packets;
  void BreakLoop() override { broken_ = true; }
  void Close() override {}
  int Datalink() override { return capture::kDltEthernet; }
  Result<capture::Stat> GetStats() override { return capture::Stat{}; }
  Result<uint32_t> Setfilter(std::string_view) override { return 1u; }
  void LoopWithCallbackAllocless(int, capture::PacketConsumer consumer) override {
    capture::TcpPacket record;
    for (const auto& p : packets) {
      if (broken_) return;
      record = p;
      if (consumer(record)) return;
    }
  }

 private:
  std::atomic<bool> broken_{false};
};

}  // namespace qv::testing
