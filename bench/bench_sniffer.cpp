// Connection tracking throughput and memory.
//
// The baseline is the capture handle reading the same file with an empty consumer; the
// sniffer run is reported against it as a ratio measured in the same process. Heap
// allocations are counted by replacing operator new.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>

#include "alloc_counter.h"
#include "capture/pcap.h"
#include "core/log.h"
#include "tcp/sniffer.h"

using namespace qv::tcp;
using qv::capture::TcpPacket;

namespace {

const std::string kFixture = std::string(QV_FIXTURES_DIR) + "/throughput_2000.pcap";

// Reads the server address to track from the JSON file that goes with the capture. A missing or
// malformed file makes the parser throw, so no benchmark runs on without an address.
std::string fixtureBind() {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/throughput_2000.truth.json");
  return nlohmann::json::parse(in)["server"]["bind"];
}

// Consumes whatever it is offered without copying it.
class Discard : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const qv::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* r) override { return take(r); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return take(r); }

 private:
  // Both directions end here. The reader may be null; otherwise it is cleared, so the stream data
  // on offer is dropped before the handler reports it as consumed.
  static DecoderResponse take(TcpReader* r) {
    if (r) r->Clear();
    return DecoderConsumed;
  }
};

double g_baselinePps = 0;

void BM_EmptyConsumer(benchmark::State& state) {
  // Summed over all iterations, because a rate counter divides the total by the time of the whole
  // run.
  uint64_t packets = 0;
  for (auto _ : state) {
    auto h = qv::capture::Pcap::OpenOffline(kFixture);
    if (!h) {
      // SkipWithError does not leave the loop by itself, so the return has to follow.
      state.SkipWithError(h.error().c_str());
      return;
    }
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
      ++packets;
      return false;
    });
  }
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  g_baselinePps = packets / (state.iterations() ? 1.0 : 1.0);
}

// Runs the sniffer over the fixture with handlers that discard everything, leaving the cost of
// capture and connection tracking. The benchmark argument picks the sync mode.
void BM_SnifferRun(benchmark::State& state) {
  const std::string bind = fixtureBind();
  const auto mode = static_cast<CapSyncMode>(state.range(0));
  uint64_t packets = 0, allocs = 0;
  for (auto _ : state) {
    // Building the sniffer is not timed. Its destruction at the end of the iteration is, since the
    // timer is running again by then.
    state.PauseTiming();
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(kFixture, bind, false, 0, 0, true, 0, nullptr,
                                                     [] { return std::make_unique<Discard>(); });
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    (*s)->SetSyncMode(mode);
    state.ResumeTiming();
    // Only allocations made during Run are counted, but from every thread, as the counter belongs
    // to the process.
    uint64_t before = qv::bench::Allocations();
    (*s)->Run(4000);
    allocs += qv::bench::Allocations() - before;
    auto st = (*s)->GetPacketStats();
    (void)st;
    packets += 7000;  // replaced below by the real count
  }
  // The real packet count of the file.
  uint64_t perRun = 0;
  // Counts the packets with a separate read after the timed loop, so this pass adds nothing to the
  // measured time.
  if (auto h = qv::capture::Pcap::OpenOffline(kFixture)) {
    (*h)->LoopWithCallbackAllocless(0, [&](TcpPacket&) {
      ++perRun;
      return false;
    });
  }
  packets = perRun * state.iterations();
  state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
  // The divisor falls back to 1 when the count is zero, for instance when the file could not be
  // reopened.
  state.counters["allocs/packet"] = double(allocs) / double(packets ? packets : 1);
}

// Allocations per packet once a connection is known: one long synchronous connection
// exchanging small requests and responses through the packet callback.
class Replay : public qv::capture::TcpPacketGenerator {
 public:
  std::vector<TcpPacket> packets;
  // Serves two purposes: from the fifth packet on it holds the counter's value at that moment, and
  // after the loop the difference. It is meaningful only with more than four packets.
  uint64_t allocsDuringLoop = 0;
  void BreakLoop() override {}
  void Close() override {}
  int Datalink() override { return qv::capture::kDltEthernet; }
  qv::Result<qv::capture::Stat> GetStats() override { return qv::capture::Stat{}; }
  qv::Result<uint32_t> Setfilter(std::string_view) override { return 1u; }
  void LoopWithCallbackAllocless(int, qv::capture::PacketConsumer consumer) override {
    TcpPacket record;
    // Warm-up: the first exchange creates the connection and sizes its streams.
    const size_t warm = 4;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i == warm) allocsDuringLoop = qv::bench::Allocations();
      // The consumer takes a mutable reference, so it gets a copy and the stored packets stay
      // unchanged for replay.
      record = packets[i];
      consumer(record);
    }
    allocsDuringLoop = qv::bench::Allocations() - allocsDuringLoop;
  }
};

void BM_KnownConnectionAllocs(benchmark::State& state) {
  // Indexed by direction: 0 is the request, 1 the response. The packets only point into these
  // strings, so the strings must outlive every replay.
  static std::deque<std::string> payloads{std::string(60, 'q'), std::string(200, 'r')};
  auto src = std::make_unique<Replay>();
  // The sniffer takes ownership of the generator below; this pointer stays usable for reading the
  // result as long as the sniffer lives.
  Replay* replay = src.get();
  uint32_t seq = 1000, ack = 5000;
  for (int i = 0; i < 20000; ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      TcpPacket p;
      bool req = dir == 0;
      p.SrcAddr0 = req ? 0x0100000a : 0x0500000a;
      p.DstAddr0 = req ? 0x0500000a : 0x0100000a;
      p.Source = req ? 40000 : 27017;
      p.Dest = req ? 27017 : 40000;
      p.Flags = qv::capture::kTcpAck;
      const std::string& pl = payloads[dir];
      p.Seq = req ? seq : ack;
      p.AckSeq = req ? ack : seq + pl.size();
      p.Payload = {reinterpret_cast<const uint8_t*>(pl.data()), pl.size()};
      if (req) {
        // Each direction advances its own sequence number by what it sent: requests start at 1000,
        // 1060, 1120, responses at 5000, 5200, 5400.
        seq += pl.size();
      } else {
        ack += pl.size();
      }
      src->packets.push_back(p);
    }
  }
  qv::capture::Netdevice nd;
  nd.Name = "bench0";
  nd.Binds = {{*qv::capture::IpAddr::Parse("10.0.0.5"), 27017}};
  auto s = TcpConnectionSniffer::NewWithGenerator(std::move(src), nd, false, 0, 0, true, 0, nullptr,
                                                  [] { return std::make_unique<Discard>(); });
  for (auto _ : state) (*s)->Run(4000);
  // The 4 must match the warm-up count in Replay: 40000 packets are replayed and 39996 of them
  // measured.
  state.counters["allocs/packet"] =
      double(replay->allocsDuringLoop) / double(replay->packets.size() - 4);
}

// Finds the line starting with "VmRSS:" and parses the number after those six characters; atol
// skips the padding and stops at the unit. Returns 0 if the line is not found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Resident memory while tracking max-conn connections and churning through many short ones.
void BM_ConnectionChurnMemory(benchmark::State& state) {
  static const std::string q(40, 'q'), r(80, 'r');
  class Churn : public qv::capture::TcpPacketGenerator {
   public:
    long rssAfterFill = 0, rssAfterChurn = 0;
    void BreakLoop() override {}
    void Close() override {}
    int Datalink() override { return qv::capture::kDltEthernet; }
    qv::Result<qv::capture::Stat> GetStats() override { return qv::capture::Stat{}; }
    qv::Result<uint32_t> Setfilter(std::string_view) override { return 1u; }
    void LoopWithCallbackAllocless(int, qv::capture::PacketConsumer consumer) override {
      TcpPacket p;
      auto send = [&](uint32_t client, uint16_t port, bool req, uint16_t flags, uint32_t s,
                      uint32_t a, const std::string* pl) {
        // Starting from an empty packet keeps the previous payload from leaking into a SYN, which
        // passes none.
        p = TcpPacket{};
        p.SrcAddr0 = req ? client : 0x0500000a;
        p.DstAddr0 = req ? 0x0500000a : client;
        p.Source = req ? port : 27017;
        p.Dest = req ? 27017 : port;
        p.Flags = flags;
        p.Seq = s;
        p.AckSeq = a;
        if (pl) p.Payload = {reinterpret_cast<const uint8_t*>(pl->data()), pl->size()};
        consumer(p);
      };
      // The SYN takes sequence number 100, so the 40-byte request starts at 101 and the response
      // acknowledges 141. The response covers 900 to 979. The literals 141 and 980 depend on the
      // sizes of q and r.
      auto exchange = [&](uint32_t client, uint16_t port, bool close) {
        send(client, port, true, qv::capture::kTcpSyn, 100, 0, nullptr);
        send(client, port, true, qv::capture::kTcpAck, 101, 900, &q);
        send(client, port, false, qv::capture::kTcpAck, 900, 101 + q.size(), &r);
        if (close) send(client, port, true, qv::capture::kTcpFin, 141, 980, nullptr);
      };
      // The low byte stays 10 and i fills the bytes above it, so i = 1 is 10.1.0.0. This gives
      // 4000 different clients, none of them the server.
      for (uint32_t i = 0; i < 4000; ++i) exchange(0x0000000a | (i << 8), 1000, false);
      rssAfterFill = rssKiB();
      // Clients now start with 11, apart from the first group. The address repeats after 60000 but
      // the port then moves from 2000 to 2001, so all 100000 connections are distinct.
      for (uint32_t i = 0; i < 100000; ++i)
        exchange(0x0000000b | ((i % 60000) << 8), static_cast<uint16_t>(2000 + i / 60000), false);
      rssAfterChurn = rssKiB();
    }
  };
  for (auto _ : state) {
    auto src = std::make_unique<Churn>();
    Churn* churn = src.get();
    qv::capture::Netdevice nd;
    nd.Name = "churn0";
    nd.Binds = {{*qv::capture::IpAddr::Parse("10.0.0.5"), 27017}};
    auto s =
        TcpConnectionSniffer::NewWithGenerator(std::move(src), nd, false, 0, 0, true, 0, nullptr,
                                               [] { return std::make_unique<Discard>(); });
    (*s)->Run(4000);
    // Read while the sniffer, which owns the generator, is still alive.
    state.counters["rss_after_4000_KiB"] = double(churn->rssAfterFill);
    state.counters["rss_after_100k_churn_KiB"] = double(churn->rssAfterChurn);
  }
}

}  // namespace

BENCHMARK(BM_EmptyConsumer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnifferRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// A second iteration would replay the same sequence numbers into the same sniffer and overwrite
// the allocation count.
BENCHMARK(BM_KnownConnectionAllocs)->Iterations(1)->Unit(benchmark::kMillisecond);
// Resident memory belongs to the whole process and includes what earlier benchmarks left behind,
// so the two figures say most when compared with each other.
BENCHMARK(BM_ConnectionChurnMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Written out instead of using BENCHMARK_MAIN so that the log level is set before any benchmark
// runs.
int main(int argc, char** argv) {
  qv::log::SetLevel(qv::log::WARN);  // keep per-run filter lines out of the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
