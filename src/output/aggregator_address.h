// The aggregator sender task: picks the first usable aggregator address, then runs the text
// or the binary sender on it until the metric sample queue is closed.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "output/telemetry.h"

namespace qv {

// The default aggregator addresses: the local endpoint (after "{RUNDIR}" is replaced by
// the run directory) and the aggregator's UDP port on loopback.
inline constexpr std::array<std::string_view, 2> kDefaultAggregatorURIs = {
    "{RUNDIR}/quorvane/qv-aggregator/qv-aggregator.sock", "127.0.0.1:8034"};

// How long to wait before trying the same address again, and the time after start beyond
// which a failing address is given up at once (one budget for the whole list).
inline constexpr std::chrono::milliseconds kAggregatorRetryDelay{300};
inline constexpr std::chrono::seconds kAggregatorRetryBudget{4};

// The clock the address choice waits on; tests pass a fake one.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<void(std::chrono::steady_clock::duration)> Sleep;
  static RetryClock Real();
};

// Returns the first address whose client can be created and written zero bytes to,
// retrying a failing address every 300 ms until 4 s have passed since the call (a local
// socket path whose file does not exist is passed over at once when another address
// follows it: that is the default list on a host without the local aggregator); logs
// "Ignoring aggregator URI …" for every address given up and "Using aggregator URI …"
// for the chosen one. Fails with "No valid aggregator URIs", followed by the addresses
// tried and the fix, when none is usable.
Result<std::string> ChooseAggregatorURI(const std::vector<std::string>& uris,
                                        const RetryClock& clock = RetryClock::Real());

struct AggregatorSettings {
  std::vector<std::string> URIs;  // `aggr-uri`, "{RUNDIR}" already replaced
  bool Binary = true;             // `aggr-bin-proto`
  std::string AgentName;          // the configuration name
  // Called with a sample's observations once all of its datagrams went out; may be empty.
  std::function<void(std::span<const Observation>)> OnSent;
  // Called for a sample of which a datagram did not go out; may be empty.
  std::function<void()> OnNotSent;
};

// Check-in reporting of the task; either call may be empty.
struct CheckinHooks {
  std::function<void(std::string_view name)> Start;  // StartWithTimeout(name, 0)
  std::function<void()> Exit;
};

// The task entry. Runs until `queue` is closed; sends 1 on `done` (if given) at the end.
// No usable address ends the process with the fatal line "No valid aggregator URIs".
void SendToAggregator(const AggregatorSettings& settings, Chan<Sample>& queue, Chan<int>* done,
                      const CheckinHooks& checkin = {});

}  // namespace qv
