// Aggregator datagram encoders and senders: observations per second, and heap allocations
// per sample for the whole send step (flattening, encoding, writing to a null client).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "alloc_counter.h"
#include "core/chan.h"
#include "core/log.h"
#include "output/aggregator_client.h"
#include "output/binary_sender.h"
#include "output/text_sender.h"

namespace {

using namespace qv;
using namespace qv::aggregator;

class nullClient : public Client {
 public:
  std::string Addr() const override { return "null"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::span<const char> d) override {
    benchmark::DoNotOptimize(d.data());
    return d.size();
  }
};

// A per-second sample of the query metrics: per-digest families with realistic names.
Sample realisticSample(int digests) {
  Sample s{.Host = 42, .Timestamp = {1700000000}};
  for (int i = 0; i < digests; ++i) {
    auto prefix = fmt::format("host.queries.q.{:016x}.", 0x9e3779b97f4a7c15ull * (i + 1));
    s.Set(prefix + "tput", i % 17, 'c');
    s.Set(prefix + "time_us", 1234.5 * i, 'c');
    s.Set(prefix + "errors.tput", 0, 'c');
  }
  return s;
}

void BM_EncodeBinary(benchmark::State& state) {
  auto obs = Flatten(realisticSample(static_cast<int>(state.range(0))));
  std::array<char, kGobDatagramSize> buf;
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      auto enc = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(enc.Count);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeBinary)->Arg(1000);

void BM_EncodeText(benchmark::State& state) {
  auto obs = Flatten(realisticSample(static_cast<int>(state.range(0))));
  std::string buf;
  buf.reserve(kTextBufferSize);
  for (auto _ : state) {
    for (const auto& o : obs) {
      buf.clear();
      encodeObservation(buf, o);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeText)->Arg(1000);

// The whole send step of one sample. Copying the prepared sample (one allocation per
// name and map node) is done with the timer paused and its allocations left out.
template <bool Binary>
void BM_SendSample(benchmark::State& state) {
  log::SetLevel(log::ERROR);
  const Sample proto = realisticSample(static_cast<int>(state.range(0)));
  nullClient client;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Chan<Sample> q(1);
    q.send(Sample(proto));
    q.close();
    uint64_t before = qv::bench::Allocations();
    state.ResumeTiming();
    if constexpr (Binary) {
      sendGobsToAggregatorPacket(client, q, nullptr, "qv-docdb-query");
    } else {
      runTextSender(client, q, nullptr, "qv-docdb-query");
    }
    allocs += qv::bench::Allocations() - before;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(proto.Points.size()));
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendSample<true>)->Name("BM_SendSampleBinary")->Arg(1000);
BENCHMARK(BM_SendSample<false>)->Name("BM_SendSampleText")->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
