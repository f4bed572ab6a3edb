// The sampling side: events per second through the sampling task's per-event work (digest
// registration and the whole filter chain) over 100 000 distinct digests; heap
// allocations per event for a digest already announced (target: none); and the memory of
// the sketches at the default slot counts and at max-tag-slots = 1 000 000.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/unit/sampling/sample_event.h"
#include "alloc_counter.h"
#include "sampling/filter.h"
#include "sampling/sample_stats.h"
#include "sampling/sketch.h"
#include "sampling/tag_rate.h"

namespace {

using namespace qv;
using namespace qv::sampling;
using qv::sampling::testing::SampleEvent;

constexpr int kDigests = 100000;

qv::Result<api::Response> accept(const std::vector<api::Query>&) {
  return api::Response{200, "200 OK"};
}

std::vector<std::shared_ptr<SampleEvent>> workload(int n) {
  std::vector<std::shared_ptr<SampleEvent>> events;
  events.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<SampleEvent>();
    e->id = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
    e->digest = "orders.find(filter:{customer:?, status:?, n" + std::to_string(i) + ":?})";
    e->text = "db.orders.find({customer: 42, status: 'open', n" + std::to_string(i) + ": 1})";
    e->duration = std::chrono::microseconds(200 + (i * 37) % 20000);
    e->error = i % 97 == 0 ? "11000" : "";
    events.push_back(std::move(e));
  }
  return events;
}

// Every event of 100 000 distinct digests, round after round, through digest
// registration and the filter chain; chosen samples go to a queue that is emptied as
// the metrics-agent link would.
void BM_SamplingDistinctDigests(benchmark::State& state) {
  auto events = workload(kDigests);
  DigestQueue digests(kDigests, kDigests, 0, accept);
  SamplesChan samples(102);
  StatusChan status(1 << 20);
  SampleStatsSettings settings;
  Sampler sampler(settings, &digests, &samples, &status);
  std::size_t i = 0;
  StatusCount code;
  QuerySamplePtr s;
  for (auto _ : state) {
    sampler.Process(*events[i]);
    if (++i == events.size()) i = 0;
    while (status.tryRecv(code) == RecvStatus::Ok) {
    }
    while (samples.tryRecv(s) == RecvStatus::Ok) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SamplingDistinctDigests);

// A digest already announced, seen again within the second: registration finds it, the
// chain drops it. Reports heap allocations per event.
void BM_KnownDigestAllocations(benchmark::State& state) {
  SampleEvent e;
  DigestQueue digests(500, 20000, 0, accept);
  StatusChan status(1 << 20);
  SamplesChan samples(102);
  SampleStatsSettings settings;
  const auto now = std::chrono::system_clock::now();
  settings.Now = [now] { return now; };
  Sampler sampler(settings, &digests, &samples, &status);
  sampler.Process(e);  // announced and sampled once
  StatusCount code;
  while (status.tryRecv(code) == RecvStatus::Ok) {
  }
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    sampler.Process(e);
    while (status.tryRecv(code) == RecvStatus::Ok) {
    }
  }
  state.counters["allocs_per_event"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnownDigestAllocations);

// Bytes held by each sketch the agent builds, at the default options and at the largest
// tag sketch the prime table allows for max-tag-slots = 1 000 000.
void BM_SketchMemory(benchmark::State& state) {
  std::size_t probability = 0, limit = 0, auditFirst = 0, audit = 0, tags = 0, tagRate = 0;
  for (auto _ : state) {
    probability = LastSeen32(7500).Bytes();                    // max-sample-slots
    limit = LastSeen32(120).Bytes();                           // sample-rate-limit
    auditFirst = LastSeen32(7500).Bytes();                     // max-sample-slots
    audit = LastSeen32(128).Bytes();                           // the audit filter's own
    tags = SetByteSketch(1000000).Bytes();                     // max-tag-slots
    tagRate = TagRateDetector(7500, 60, 10, 0).SketchBytes();  // max(7500, 2 × 10 × 60)
  }
  state.counters["probability_bytes"] = static_cast<double>(probability);
  state.counters["limit_bytes"] = static_cast<double>(limit);
  state.counters["audit_first_bytes"] = static_cast<double>(auditFirst);
  state.counters["audit_bytes"] = static_cast<double>(audit);
  state.counters["tag_set_1M_bytes"] = static_cast<double>(tags);
  state.counters["tag_rate_bytes"] = static_cast<double>(tagRate);
}
BENCHMARK(BM_SketchMemory)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
