// What the agent has seen so far, for the two lines that tell an operator it works: which
// traffic is captured (once the capture sources are open) and the first metrics sample
// leaving for the aggregator, with the packets and queries seen until then. After that a
// quiet agent stays quiet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // Logs the capture line once, naming every source added so far.
  void LogCapturing();
  // Packets captured by every source so far.
  uint64_t Packets();

 private:
  std::mutex mu_;
  std::vector<tcp::TcpConnectionSniffer::Ptr> sniffers_;
  std::vector<std::string> descriptions_;
  std::vector<uint64_t> lastCaptured_;  // a finished source keeps its last count
  bool logged_ = false;
};

// The capture line: "capturing MongoDB traffic on " + the sources joined with "; ".
std::string CapturingLine(const std::vector<std::string>& sources);
// The first-sample line.
std::string FirstSampleLine(uint64_t packets, uint64_t queries);

// Moves samples from `in` to `out` until `in` is closed, then closes `out`; calls
// `onFirst` once, right after the first sample was handed on.
std::thread RelaySamples(std::shared_ptr<Chan<Sample>> in, std::shared_ptr<Chan<Sample>> out,
                         std::function<void()> onFirst);

}  // namespace qv::agent
