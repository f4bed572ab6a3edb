#include "report/packet_tally.h"

#include <algorithm>

namespace qv::report {

void PacketCounts::Count(std::chrono::system_clock::time_point t) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (packets_.load(std::memory_order_relaxed) == 0) {
    firstNs_.store(ns, std::memory_order_relaxed);
    lastNs_.store(ns, std::memory_order_relaxed);
  } else {
    // A capture's clock may step back a little; the span runs from the earliest packet
    // to the latest.
    firstNs_.store(std::min(ns, firstNs_.load(std::memory_order_relaxed)),
                   std::memory_order_relaxed);
    lastNs_.store(std::max(ns, lastNs_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
  }
  // Published after the times, so a reader that sees a count sees times as well.
  packets_.fetch_add(1, std::memory_order_release);
}

PacketCounts::View PacketCounts::Read() const {
  View v;
  v.Packets = packets_.load(std::memory_order_acquire);
  if (v.Packets == 0) return v;
  using std::chrono::system_clock;
  auto at = [](std::int64_t ns) {
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
  };
  v.First = at(firstNs_.load(std::memory_order_relaxed));
  v.Last = at(lastNs_.load(std::memory_order_relaxed));
  return v;
}

void PacketTally::LoopWithCallbackAllocless(int count, capture::PacketConsumer consumer) {
  inner_->LoopWithCallbackAllocless(count, [this, &consumer](capture::TcpPacket& p) {
    counts_->Count(p.Timestamp);
    return consumer(p);
  });
}

}  // namespace qv::report
