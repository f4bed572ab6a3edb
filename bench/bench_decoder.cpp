// Whole-run decoding: the sniffer and the MongoDB decoder over the throughput fixture
// (one connection, 2000 small finds), in query events per second and heap allocations
// per event. The baseline is libpcap reading the same file with an empty callback.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "alloc_counter.h"
#include "core/log.h"
#include "mongo/handler_factory.h"
#include "pipeline/query_metrics.h"
#include "tcp/sniffer.h"

namespace {

const std::string kFixture = std::string(QV_FIXTURES_DIR) + "/throughput_2000";

std::string binding() {
  std::ifstream in(kFixture + ".truth.json");
  return nlohmann::json::parse(in)["server"]["bind"];
}

void BM_PcapBaseline(benchmark::State& state) {
  char err[PCAP_ERRBUF_SIZE];
  int64_t packets = 0;
  for (auto _ : state) {
    pcap_t* p = pcap_open_offline((kFixture + ".pcap").c_str(), err);
    pcap_loop(
        p, -1,
        [](u_char* n, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int64_t*>(n); },
        reinterpret_cast<u_char*>(&packets));
    pcap_close(p);
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PcapBaseline)->Unit(benchmark::kMillisecond);

void BM_DecodeFixture(benchmark::State& state) {
  qv::log::SetLevel(qv::log::ERROR);
  const std::string bind = binding();
  int64_t events = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    auto queue = std::make_shared<qv::QueryEventChan>(qv::kQueryEventQueueCapacity);
    std::thread consumer([&] {
      while (auto e = queue->recv()) ++events;
    });
    uint64_t before = qv::bench::Allocations();
    {
      auto s = qv::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
          kFixture + ".pcap", bind, true, 0, 0, true, 0, nullptr,
          qv::mongo::NewHandlerFactory(queue));
      if (!s) {
        state.SkipWithError(s.error().message.c_str());
        queue->close();
        consumer.join();
        return;
      }
      (*s)->SetSyncMode(qv::tcp::CapSyncMode::Sync);
      (*s)->Run(4000);
    }
    queue->close();
    consumer.join();
    allocs += qv::bench::Allocations() - before;
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["allocs/event"] =
      events ? static_cast<double>(allocs) / static_cast<double>(events) : 0;
}
BENCHMARK(BM_DecodeFixture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The path of one query event from the reassembled message to the metrics families of a
// digest seen before: the sniffer and decoder on the capture thread, the metrics task's
// counting on another, as the agent runs them. As in the agent, the handler factory (and
// with it the decoders' event pool) and the queue live for the whole run, and every pass
// reads the capture again with a new sniffer and new connections. The first pass makes
// the families; the allocations are counted on the passes after it (both threads, the
// sniffer's and every connection's own set-up included).
void BM_DecodeToKnownFamilies(benchmark::State& state) {
  qv::log::SetLevel(qv::log::ERROR);
  const std::string bind = binding();
  qv::pipeline::QueryMetrics metrics(qv::pipeline::MetricsSettings{}, nullptr);
  auto queue = std::make_shared<qv::QueryEventChan>(qv::kQueryEventQueueCapacity);
  const auto factory = qv::mongo::NewHandlerFactory(queue);
  // An empty event marks the end of a pass.
  std::atomic<int64_t> seen{0};
  std::atomic<int> passesDone{0};
  std::thread consumer([&] {
    while (auto e = queue->recv()) {
      if (!*e) {
        passesDone.fetch_add(1, std::memory_order_release);
        continue;
      }
      metrics.AddEvent(**e);
      seen.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int64_t events = 0;
  uint64_t allocs = 0;
  int passes = 0;
  auto pass = [&](bool counted) {
    const int64_t seenBefore = seen.load();
    const uint64_t before = qv::bench::Allocations();
    {
      auto s = qv::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(kFixture + ".pcap", bind, true, 0,
                                                                0, true, 0, nullptr, factory);
      if (s) {
        (*s)->SetSyncMode(qv::tcp::CapSyncMode::Sync);
        (*s)->Run(4000);
      }
    }
    queue->send(qv::QueryEventPtr{});
    ++passes;
    while (passesDone.load(std::memory_order_acquire) < passes) std::this_thread::yield();
    if (counted) {
      allocs += qv::bench::Allocations() - before;
      events += seen.load() - seenBefore;
    }
  };
  pass(false);
  for (auto _ : state) pass(true);
  queue->close();
  consumer.join();
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["allocs/event"] =
      events ? static_cast<double>(allocs) / static_cast<double>(events) : 0;
}
BENCHMARK(BM_DecodeToKnownFamilies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
