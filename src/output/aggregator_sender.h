// What the text and the binary aggregator sender share: the counters behind the statistics
// line, the sender's own "metrics_sent" point, the once-per-name warning for metric names a
// format cannot carry, and the receive loop that interleaves samples with periodic work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/chan.h"
#include "output/aggregator_client.h"
#include "output/telemetry.h"

namespace qv::aggregator {

using namespace std::chrono_literals;

// Called with a sample's observations once all of its datagrams went out whole.
using SentFn = std::function<void(std::span<const Observation>)>;

struct SenderOptions {
  // How often the statistics line is logged (and the counters reset).
  std::chrono::nanoseconds StatsEvery = 10min;
  SentFn OnSent;  // may be empty
  // Called for a sample of which a datagram did not go out; may be empty.
  std::function<void()> OnNotSent;
};

// Counters since the last statistics line.
struct SenderCounters {
  int64_t Metrics = 0;
  int64_t Bytes = 0;
  int64_t Writes = 0;
  int64_t WriteErrors = 0;
  std::string LastError;  // empty: none

  // "<who>(<addr>)[ (exiting)]: cntMetrics=…  cntBytes=…  cntWrites=…  cntWriteErrors=…
  // (last error: …)"
  std::string Line(std::string_view who, std::string_view addr, bool exiting) const;
  void Reset() { *this = SenderCounters{}; }
};

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string MetricsSentName(std::string_view agentName);

// Adds the sender's own point (the number of points the sample had, type 'c') to every
// sample that has points, when the sender has a name.
void AddMetricsSent(Sample& s, const std::string& metricsSentName);

// Whether a metric name can go on the wire: non-empty, printable ASCII without blanks.
// Every name this agent builds passes; anything else would split a text line or make the
// aggregator refuse the whole datagram, losing the good metrics with the bad one.
bool IsWireMetricName(std::string_view name);
inline constexpr std::string_view kNotWireName = "name is not printable ASCII without blanks";

// Observations a wire format cannot carry are skipped; each distinct name is logged once
// (up to a bound, so a flood of distinct bad names cannot grow memory without end).
class SkippedNames {
 public:
  explicit SkippedNames(std::string_view who) : who_(who) {}
  void Note(std::string_view name, std::string_view why);
  // Skipped observations since the last call.
  int64_t TakeCount() { return std::exchange(count_, 0); }

 private:
  static constexpr std::size_t kMaxRemembered = 4096;
  std::string who_;
  std::unordered_set<std::size_t> logged_;
  int64_t count_ = 0;
};

// Counts a datagram that did not go out whole. The first failure of a sender is also
// logged as a warning naming the address and the error, so that an aggregator refusing
// every datagram shows in the log at once and not only in the statistics line.
class WriteFailures {
 public:
  explicit WriteFailures(std::string_view who) : who_(who) {}
  void Note(SenderCounters& counters, const Client& client, std::string error);
  int64_t Total() const { return total_; }

 private:
  std::string who_;
  int64_t total_ = 0;
};

// Logs the statistics line of `who` (and, when any were skipped, the count of skipped
// observations), then resets the counters.
void LogSenderStats(std::string_view who, const Client& client, SenderCounters& counters,
                    SkippedNames& skipped, bool exiting);

// The client for a chosen address; failing to create it ends the process.
std::unique_ptr<Client> MustNewClient(std::string_view address);

// The end of every sender: close the client, then report completion (if asked to).
void FinishSender(Client& client, Chan<int>* done);

// Work done every `Period`, the first time after `First`.
struct PeriodicCall {
  std::chrono::steady_clock::duration First;
  std::chrono::steady_clock::duration Period;
  std::function<void()> Fn;
};

// Hands every sample of the queue to onSample and runs the periodic calls when due, until
// the queue is closed and drained. A call that falls behind skips its missed periods.
void RunUntilClosed(Chan<Sample>& queue, std::span<PeriodicCall> calls,
                    const std::function<void(Sample&&)>& onSample);

}  // namespace qv::aggregator
