/*
 * Holds the working parts that the two aggregator senders share. RunUntilClosed is the loop at the
 * centre: it hands samples to a callback and fits periodic work, such as LogSenderStats, between
 * them. While sending, SkippedNames and WriteFailures update the counts that LogSenderStats prints
 * and then clears.
 */
#include "output/aggregator_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/log.h"

namespace qv::aggregator {

std::string SenderCounters::Line(std::string_view who, std::string_view addr, bool exiting) const {
  return fmt::format(
      "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", who,
      addr, exiting ? " (exiting)" : "", Metrics, Bytes, Writes, WriteErrors,
      LastError.empty() ? std::string_view("<nil>") : std::string_view(LastError));
}

std::string MetricsSentName(std::string_view agentName) {
  return fmt::format("agents.{}.metrics_sent.count", ScrubMetricNameComponent(agentName));
}

void AddMetricsSent(Sample& s, const std::string& metricsSentName) {
  if (s.Points.empty() || metricsSentName.empty()) return;
  // The size is read before the new point goes in, so a sample of 12 points reports 12 and leaves
  // with 13.
  s.Set(metricsSentName, static_cast<double>(s.Points.size()), kTypeCount);
}

bool IsWireMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

void SkippedNames::Note(std::string_view name, std::string_view why) {
  ++count_;
  std::size_t h = std::hash<std::string_view>{}(name);
  // Hashes are kept in place of names, so two names with the same hash share one warning. Once the
  // set is full, new names are counted but not logged.
  if (logged_.size() >= kMaxRemembered || !logged_.insert(h).second) return;
  // The name is outside data: log it escaped and cut, never raw.
  constexpr std::size_t kShown = 80;
  std::string_view shown = name.substr(0, kShown);
  log::Warnf("{}: skipping metric {:?}{} ({} bytes): {}", who_, shown,
             name.size() > kShown ? "..." : "", name.size(), why);
}

void WriteFailures::Note(SenderCounters& counters, const Client& client, std::string error) {
  // total_ survives the counter reset in LogSenderStats, so the warning comes once per sender, not
  // once per statistics period.
  if (total_++ == 0) {
    log::Warnf(
        "{}: metrics to the aggregator at {} are not delivered: {} (further failures are counted "
        "as cntWriteErrors in the statistics line every 10 minutes)",
        who_, client.Addr(), error);
  }
  ++counters.WriteErrors;
  counters.LastError = std::move(error);
}

void LogSenderStats(std::string_view who, const Client& client, SenderCounters& counters,
                    SkippedNames& skipped, bool exiting) {
  log::Printf("{}", counters.Line(who, client.Addr(), exiting));
  if (int64_t n = skipped.TakeCount(); n > 0) {
    log::Printf("{}({}): cntSkippedNames={}", who, client.Addr(), n);
  }
  counters.Reset();
}

std::unique_ptr<Client> MustNewClient(std::string_view address) {
  auto client = NewClient("auto", address);
  if (!client) log::Fatalln("unable to create client for", address, ":", client.error());
  return std::move(*client);
}

void FinishSender(Client& client, Chan<int>* done) {
  client.Close();
  if (done) done->send(1);
}

void RunUntilClosed(Chan<Sample>& queue, std::span<PeriodicCall> calls,
                    const std::function<void(Sample&&)>& onSample) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<Clock::time_point> next;
  next.reserve(calls.size());
  for (const auto& c : calls) next.push_back(start + c.First);

  for (;;) {
    auto deadline = next.empty() ? Clock::now() + 1h : *std::min_element(next.begin(), next.end());
    Sample s;
    RecvStatus st = queue.recvUntil(s, deadline);
    if (st == RecvStatus::Closed) return;
    if (st == RecvStatus::Ok) onSample(std::move(s));
    // Due calls are checked after samples too, not just after a timeout, so a busy queue cannot
    // hold them back.
    auto now = Clock::now();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (now < next[i]) continue;
      calls[i].Fn();
      // Period must be above zero or this loop never ends. With a 29 ms period, a call due at 100
      // ms but reached at 190 ms is next due at 216 ms.
      do {
        next[i] += calls[i].Period;
      } while (next[i] <= now);
    }
  }
}

}  // namespace qv::aggregator
