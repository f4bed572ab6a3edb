// What the agent has seen so far, for the lines that tell an operator it works: which
// traffic is captured (once the capture sources are open), the first metrics sample with
// traffic in it that really reached the aggregator's socket, and the figures of the
// periodic health report (packets, queries, drops, the last sample sent).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "output/telemetry.h"
#include "tcp/sniffer.h"

namespace qv::agent {

class Progress {
 public:
  // Counted by the fan-out, one per query event.
  std::shared_ptr<std::atomic<uint64_t>> queries = std::make_shared<std::atomic<uint64_t>>(0);

  // A capture source and its description ("lo (127.0.0.1:27017) filter [...]").
  void AddSource(tcp::TcpConnectionSniffer::Ptr sniffer, std::string description);
  // Logs the capture line once, naming every source added so far, and tells the service
  // manager that the agent is ready.
  void LogCapturing();
  // Whether the capture line was logged (every source runs).
  bool Capturing();
  // The sources' descriptions.
  std::vector<std::string> Sources();
  // A command that shows whether the first source's filter sees traffic.
  std::string CheckCommand();
  // Packets captured by every source so far.
  uint64_t Packets();

  // A sample whose datagrams all went out (called by the aggregator sender). The first one
  // that held captured packets or queries is logged once with FirstSampleLine.
  void SampleSent(std::span<const Observation> sample);
  // A sample of which a datagram did not go out (the aggregator refused it, typically).
  void SampleNotSent() { notSent_.fetch_add(1); }

  struct Figures {
    uint64_t packets = 0;
    uint64_t queries = 0;
    uint64_t dropped = 0;  // by the capture library and the interfaces
    // Seconds since the last sample went out; negative when none has yet.
    int64_t lastSentAgo = -1;
    uint64_t notSent = 0;  // samples of which a datagram did not go out
  };
  Figures Now();

 private:
  std::mutex mu_;
  std::atomic<int64_t> lastSentNs_{-1};  // steady clock; -1: none yet
  std::atomic<bool> firstSentLogged_{false};
  std::atomic<uint64_t> notSent_{0};
  std::vector<uint64_t> lastDropped_;
  std::vector<tcp::TcpConnectionSniffer::Ptr> sniffers_;
  std::vector<std::string> descriptions_;
  std::vector<uint64_t> lastCaptured_;  // a finished source keeps its last count
  bool logged_ = false;
};

// The capture line: "capturing MongoDB traffic on " + the sources joined with "; ".
std::string CapturingLine(const std::vector<std::string>& sources);
// The first-sample line: what the sample held (its running packet totals and its
// queries), and what was seen in all until then.
std::string FirstSampleLine(uint64_t heldPackets, uint64_t heldQueries, uint64_t packets,
                            uint64_t queries);
// Captured packets (running totals of the packet statistics) and queries (the second's
// query count) that a sample holds.
std::pair<uint64_t, uint64_t> TrafficHeld(std::span<const Observation> sample);

// The health figures as one text: "packets=… queries=… dropped=… last sample sent …".
std::string FiguresText(const Progress::Figures& f);

}  // namespace qv::agent
