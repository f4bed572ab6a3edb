// Whole-run decoding: the sniffer and the MongoDB decoder over the throughput fixture
// (one connection, 2000 small finds), in query events per second and heap allocations
// per event. The baseline is libpcap reading the same file with an empty callback.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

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
// counting on another, as the agent runs them. The first pass makes the families; the
// allocations are counted on the passes after it (both threads, the capture's own
// per-run set-up included).
void BM_DecodeToKnownFamilies(benchmark::State& state) {
  qv::log::SetLevel(qv::log::ERROR);
  const std::string bind = binding();
  qv::pipeline::QueryMetrics metrics(qv::pipeline::MetricsSettings{}, nullptr);
  int64_t events = 0;
  uint64_t allocs = 0;
  auto pass = [&](bool counted) {
    auto queue = std::make_shared<qv::QueryEventChan>(qv::kQueryEventQueueCapacity);
    int64_t seen = 0;
    std::thread consumer([&] {
      while (auto e = queue->recv()) {
        metrics.AddEvent(**e);
        ++seen;
      }
    });
    const uint64_t before = qv::bench::Allocations();
    {
      auto s = qv::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(
          kFixture + ".pcap", bind, true, 0, 0, true, 0, nullptr,
          qv::mongo::NewHandlerFactory(queue));
      if (s) {
        (*s)->SetSyncMode(qv::tcp::CapSyncMode::Sync);
        (*s)->Run(4000);
      }
    }
    queue->close();
    consumer.join();
    if (counted) {
      allocs += qv::bench::Allocations() - before;
      events += seen;
    }
  };
  pass(false);
  for (auto _ : state) pass(true);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["allocs/event"] =
      events ? static_cast<double>(allocs) / static_cast<double>(events) : 0;
}
BENCHMARK(BM_DecodeToKnownFamilies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
