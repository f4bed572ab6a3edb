/*
 * Packs samples into binary datagrams and paces them within the second. RunUntilClosed passes
 * samples to GobPacer, which releases them at once or queues them for OnTick; released samples go
 * to gobSender, which flattens them, drops unusable names and writes as many datagrams as
 * encodeObservationsBinbuf needs. This runs on the calling thread, so the counters, queue and
 * buffer have no lock. At the end the queue is flushed before the last statistics line, and the
 * client is closed after it.
 */
#include "output/binary_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace qv::aggregator {
namespace {

constexpr std::string_view kWho = "sendGobsToAggregatorPacket";

template <typename T>
char* putBig(char* p, T v) {
  // Highest byte first: a uint16_t of 508 (0x01fc) is written as 01 fc. The returned pointer is
  // just past the value, so calls chain.
  for (int i = sizeof(T) - 1; i >= 0; --i) {
    *p++ = static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
  }
  return p;
}

int64_t pointCount(const Sample& s) {
  return static_cast<int64_t>(s.Points.size());
}

class gobSender {
 public:
  gobSender(Client& client, std::string_view agentName, SentFn onSent,
            std::function<void()> onNotSent)
      : client_(client),
        metricsSent_(agentName.empty() ? "" : MetricsSentName(agentName)),
        onSent_(std::move(onSent)),
        onNotSent_(std::move(onNotSent)) {}

  const std::string& MetricsSent() const { return metricsSent_; }

  // The send step: flatten, drop what the wire cannot carry, write datagrams.
  void Send(Sample&& s) {
    std::vector<Observation> obs = Flatten(std::move(s));
    // Names the encoder would stop at have to go first, since one in front would make it return
    // Count 0. Length is tested before content, so an overlong name gets that reason even if it
    // also has bad bytes.
    std::erase_if(obs, [&](const Observation& o) {
      if (o.Name.size() > kGobMaxNameLength) {
        skipped_.Note(o.Name, "name longer than 255 bytes");
      } else if (!IsWireMetricName(o.Name)) {
        skipped_.Note(o.Name, kNotWireName);
      } else {
        return false;
      }
      return true;
    });
    const int64_t failedBefore = failures_.Total();
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      BinEncoded enc = encodeObservationsBinbuf(rest, buf_);
      // rest would not shrink with Count 0, so going on would loop forever. After the filter above
      // the first record fits: at most 16 + 10 + 255 = 281 bytes of 508.
      if (enc.Count == 0) {
        counters_.LastError = "encodeObservationsBinbuf returned 0";
        return;
      }
      counters_.Metrics += static_cast<int64_t>(enc.Count);
      counters_.Bytes += static_cast<int64_t>(enc.Length);
      ++counters_.Writes;
      auto n = client_.Write(std::span<const char>(buf_.data(), enc.Length));
      if (!n || *n < enc.Length) {
        failures_.Note(
            counters_, client_,
            n ? fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                            enc.Count, enc.Length, *n)
              : n.error());
        client_.Reset();
      }
      // A failed datagram is not sent again; the loop moves on to the observations after it.
      rest = rest.subspan(enc.Count);
    }
    if (failures_.Total() != failedBefore) {
      if (onNotSent_) onNotSent_();
    } else if (onSent_ && !obs.empty()) {
      onSent_(obs);
    }
  }

  void LogStats(bool exiting) { LogSenderStats(kWho, client_, counters_, skipped_, exiting); }

 private:
  Client& client_;
  std::string metricsSent_;
  std::array<char, kGobDatagramSize> buf_{};
  SentFn onSent_;
  std::function<void()> onNotSent_;
  SenderCounters counters_;
  WriteFailures failures_{kWho};
  SkippedNames skipped_{kWho};
};

}  // namespace

BinEncoded encodeObservationsBinbuf(std::span<const Observation> obs, std::span<char> buf) {
  const std::size_t capacity = std::min<std::size_t>(buf.size(), 65535);
  std::size_t total = kGobHeaderSize;
  std::size_t count = 0;
  for (const Observation& o : obs) {
    if (o.Name.size() > kGobMaxNameLength) break;
    // A 20-byte name takes 30 bytes, so 508 bytes hold 16 such records: 16 + 16 * 30 = 496, and a
    // 17th would need 526.
    std::size_t next = total + o.Name.size() + kGobRecordOverhead;
    if (next > capacity) break;
    total = next;
    ++count;
  }
  if (count == 0) return {};

  char* p = buf.data();
  p = putBig(p, static_cast<uint16_t>(total));
  p = putBig(p, static_cast<uint16_t>(count));
  p = putBig(p, obs[0].Host);
  p = putBig(p, obs[0].Timestamp.Seconds);
  for (const Observation& o : obs.first(count)) {
    p = putBig(p, std::bit_cast<uint64_t>(o.Value));
    *p++ = o.Type;
    *p++ = static_cast<char>(static_cast<uint8_t>(o.Name.size()));
    std::memcpy(p, o.Name.data(), o.Name.size());
    p += o.Name.size();
  }
  return {count, total};
}

void GobPacer::sendAll() {
  while (!queue_.empty()) {
    Sample s = std::move(queue_.front());
    queue_.pop_front();
    send_(std::move(s));
  }
  sentFromQueue_ = 0;
}

void GobPacer::Flush() {
  sendAll();
}

void GobPacer::OnSample(Sample&& s, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto sinceEpoch = now.time_since_epoch();
  auto second = floor<seconds>(sinceEpoch);
  if (s.Timestamp < Ts::FromTime(now)) {
    send_(std::move(s));
    return;
  }
  if (sinceEpoch - second < kGobWindow) {
    queuedCount_ += pointCount(s);
    queue_.push_back(std::move(s));
    return;
  }
  if (!queue_.empty()) sendAll();
  if (queuedCount_ != 0) {
    // The latest count weighs 1/15: with an average of 100 and 250 points queued, (250 + 1400) /
    // 15 gives 110. If nothing was queued, the average stays as it is.
    average_ = (static_cast<double>(queuedCount_) + 14 * average_) / 15;
    queuedCount_ = 0;
  }
  send_(std::move(s));
}

void GobPacer::OnTick(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto sinceEpoch = now.time_since_epoch();
  nanoseconds s = sinceEpoch - floor<seconds>(sinceEpoch);
  if (s <= kGobTick) return;
  if (s > kGobWindow && !queue_.empty()) {
    sendAll();
    return;
  }
  // Take 319 ms into the second, an average of 100 and 30 points already let out: e is 290 / 725 =
  // 0.4, so target is about 10.
  double e = duration<double>(s - kGobTick) / duration<double>(kGobWindow);
  auto target =
      static_cast<int64_t>(std::trunc(e * average_ - static_cast<double>(sentFromQueue_)));
  // quota limits a tick to about 1.5 times an even share over the window's 25 ticks. For an
  // average of 100 it is 325 / 50 = 6, so the budget in the example above is 36.
  int64_t quota = (static_cast<int64_t>(std::trunc(3 * average_)) + 25) / 50;
  int64_t budget = sentFromQueue_ + std::min(target, quota);
  while (!queue_.empty()) {
    Sample next = std::move(queue_.front());
    queue_.pop_front();
    sentFromQueue_ += pointCount(next);
    send_(std::move(next));
    // Tested after sending, so a waiting sample leaves on each tick that gets here, even when
    // target is zero or negative. Samples are not split, so a big one may overshoot the budget.
    if (sentFromQueue_ >= budget) break;
  }
}

void sendGobsToAggregatorPacket(Client& client, Chan<Sample>& queue, Chan<int>* done,
                                std::string_view agentName, const SenderOptions& opts) {
  gobSender sender(client, agentName, opts.OnSent, opts.OnNotSent);
  GobPacer pacer([&](Sample&& s) { sender.Send(std::move(s)); });

  // A random phase keeps many agents started together from ticking in step.
  std::minstd_rand rng(
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  auto phase = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(
      0, std::chrono::nanoseconds(kGobTick).count() - 1)(rng));
  std::array<PeriodicCall, 2> calls{
      PeriodicCall{phase + kGobTick, kGobTick,
                   [&] { pacer.OnTick(std::chrono::system_clock::now()); }},
      PeriodicCall{opts.StatsEvery, opts.StatsEvery, [&] { sender.LogStats(false); }}};
  RunUntilClosed(queue, calls, [&](Sample&& s) {
    // Added before pacing so that queuedCount_ and the average include this extra point.
    AddMetricsSent(s, sender.MetricsSent());
    pacer.OnSample(std::move(s), std::chrono::system_clock::now());
  });
  pacer.Flush();
  sender.LogStats(true);
  FinishSender(client, done);
}

void SendGobsToAggregator(Chan<Sample>& queue, Chan<int>* done, std::string_view address,
                          std::string_view agentName, const SenderOptions& opts) {
  auto client = MustNewClient(address);
  sendGobsToAggregatorPacket(*client, queue, done, agentName, opts);
}

}  // namespace qv::aggregator
