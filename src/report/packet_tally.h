// A capture source that passes every packet on unchanged while counting the packets and
// keeping the times of the earliest and the latest, for a report's summary. The counts
// are written by the capture thread and may be read from any other; they are shared, so
// they outlive the sniffer that owns the source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/pcap.h"

namespace qv::report {

class PacketCounts {
 public:
  struct View {
    std::uint64_t Packets = 0;
    std::optional<std::chrono::system_clock::time_point> First;
    std::optional<std::chrono::system_clock::time_point> Last;
  };
  // One packet; from one thread only.
  void Count(std::chrono::system_clock::time_point t);
  View Read() const;

 private:
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::int64_t> firstNs_{0};
  std::atomic<std::int64_t> lastNs_{0};
};

class PacketTally : public capture::TcpPacketGenerator {
 public:
  PacketTally(std::unique_ptr<capture::TcpPacketGenerator> inner,
              std::shared_ptr<PacketCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  void BreakLoop() override { inner_->BreakLoop(); }
  void Close() override { inner_->Close(); }
  int Datalink() override { return inner_->Datalink(); }
  Result<capture::Stat> GetStats() override { return inner_->GetStats(); }
  Result<uint32_t> Setfilter(std::string_view text) override { return inner_->Setfilter(text); }
  void LoopWithCallbackAllocless(int count, capture::PacketConsumer consumer) override;

 private:
  std::unique_ptr<capture::TcpPacketGenerator> inner_;
  std::shared_ptr<PacketCounts> counts_;
};

}  // namespace qv::report
