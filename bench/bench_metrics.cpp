// The metrics task: query events per second into known families (10 000 distinct
// digests with realistic names and comment tags), heap allocations per event against
// the allocations the event's own accessors make, the cost of one tick's emission, the
// whole task fed through its queue, and the memory that 20 000 live families hold.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <memory>
#include <thread>
#include <vector>

#include "../tests/unit/pipeline/fake_event.h"
#include "alloc_counter.h"
#include "pipeline/query_metrics.h"

namespace {

using namespace qv;
using namespace qv::pipeline;
using qv::pipeline::testing::FakeEvent;

const TickTime kTick = std::chrono::system_clock::from_time_t(1700000000);

// Events of `digests` distinct queries spread over a few databases, users, clients and
// tag values, as a busy application server produces them.
std::vector<std::shared_ptr<FakeEvent>> workload(int digests) {
  std::vector<std::shared_ptr<FakeEvent>> events;
  events.reserve(digests);
  const char* verbs[] = {"find", "aggregate", "update", "insert", "delete", "getMore"};
  for (int i = 0; i < digests; ++i) {
    auto e = std::make_shared<FakeEvent>();
    e->id = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
    e->action = i % 10 == 0 ? "fetch" : "query";
    e->database = fmt::format("tenant{}", i % 20);
    e->user = fmt::format("svc_{}", i % 5);
    e->origin = fmt::format("10.1.0.{}:{}", i % 50, 50000 + i % 9000);
    e->verb = verbs[i % 6];
    e->duration = std::chrono::microseconds(200 + (i * 37) % 20000);
    e->sent = i % 100;
    e->examined = i % 1000;
    e->error = i % 97 == 0 ? "11000" : "";
    e->tags = {{"app", fmt::format("web{}", i % 4)}, {"route", fmt::format("r{}", i % 30)}};
    events.push_back(std::move(e));
  }
  return events;
}

// Calls every accessor the metrics task reads, to price what the event itself costs.
void touchEvent(const QueryEvent& e) {
  benchmark::DoNotOptimize(e.Action());
  benchmark::DoNotOptimize(e.Database());
  benchmark::DoNotOptimize(e.User());
  benchmark::DoNotOptimize(e.Origin());
  benchmark::DoNotOptimize(e.Verb());
  benchmark::DoNotOptimize(e.Error());
  benchmark::DoNotOptimize(e.Tags());
}

void BM_EventAccessorsBaseline(benchmark::State& state) {
  auto events = workload(10000);
  std::size_t i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    touchEvent(*events[i]);
    i = (i + 1) % events.size();
  }
  state.counters["allocs_per_event"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventAccessorsBaseline);

// Events into families that already exist; the tag queue is drained as the query-tag
// task would.
void BM_AddEventKnownFamilies(benchmark::State& state) {
  auto events = workload(10000);
  QueryTagChan tags(kQueryTagQueueCapacity);
  QueryMetrics m(MetricsSettings{}, state.range(0) ? &tags : nullptr);
  for (const auto& e : events) m.AddEvent(*e);
  QueryTag drained;
  while (tags.tryRecv(drained) == RecvStatus::Ok) {
  }
  std::size_t i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    m.AddEvent(*events[i]);
    if (++i == events.size()) {
      i = 0;
      while (tags.tryRecv(drained) == RecvStatus::Ok) {
      }
    }
  }
  state.counters["allocs_per_event"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddEventKnownFamilies)->Arg(0)->Arg(1)->ArgName("tag_queue");

// One second's emission of 10 000 query families (plus the shared ones).
void BM_TickEmission(benchmark::State& state) {
  auto events = workload(10000);
  QueryMetrics m(MetricsSettings{}, nullptr);
  std::size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : events) m.AddEvent(*e);
    state.ResumeTiming();
    auto s = m.Tick(kTick);
    points = s ? s->Points.size() : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_TickEmission)->Unit(benchmark::kMillisecond);

// The whole task: events through its queue, one tick per 100 000 events.
void BM_SampleMetricsTask(benchmark::State& state) {
  auto events = workload(10000);
  constexpr int kPerRun = 200000;
  for (auto _ : state) {
    QueryEventChan in(kQueryEventQueueCapacity);
    Chan<Sample> out(400);
    Chan<TickTime> ticks(1), minutes(1);
    std::thread task([&] { SampleMetrics(in, out, ticks, minutes, nullptr, MetricsSettings{}); });
    std::thread drain([&] {
      while (out.recv()) {
      }
    });
    for (int i = 0; i < kPerRun; ++i) {
      in.send(events[static_cast<std::size_t>(i) % events.size()]);
      if (i % 100000 == 99999) ticks.send(kTick);
    }
    in.close();
    task.join();
    out.close();
    drain.join();
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_SampleMetricsTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap held by 20 000 live query families (with their database, user, caller, verb and
// tag families), measured from the allocator's own count of bytes in use.
void BM_MemoryLiveFamilies(benchmark::State& state) {
  auto events = workload(static_cast<int>(state.range(0)));
  double bytes = 0;
  std::size_t families = 0;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    auto m = std::make_unique<QueryMetrics>(MetricsSettings{}, nullptr);
    for (const auto& e : events) m->AddEvent(*e);
    bytes = static_cast<double>(mallinfo2().uordblks - before);
    families = m->FamilyCount();
    benchmark::DoNotOptimize(m);
  }
  state.counters["families"] = static_cast<double>(families);
  state.counters["bytes_per_family"] = bytes / static_cast<double>(families);
  state.counters["MiB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemoryLiveFamilies)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
