// Capture path figures: packet decoding per frame (time and heap allocations), and a
// capture file read through the capture handle compared with libpcap's own loop with an
// empty callback on the same file, in the same run.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "../tests/unit/capture/frames.h"
#include "alloc_counter.h"
#include "capture/packet.h"
#include "capture/pcap.h"

namespace {

using qv::testframes::BuildFrame;
using qv::testframes::FrameSpec;

// Keeps a frame's bytes next to the capture header that describes them, so the timed loop can pass
// both without building anything.
struct Frame {
  std::vector<uint8_t> bytes;
  pcap_pkthdr header{};
};

// Must return exactly four frames, because the benchmark below picks them with a bit mask of 3.
std::vector<Frame> typicalFrames() {
  std::vector<FrameSpec> specs(4);
  specs[0].payload.assign(64, 'q');   // a small request
  specs[1].payload.assign(300, 'r');  // a reply
  specs[1].sport = 27017;
  specs[1].dport = 51000;
  specs[2].flags = qv::capture::kTcpAck;  // a bare acknowledgement
  specs[3].v6 = true;
  specs[3].src[15] = 1;
  specs[3].dst[15] = 1;
  specs[3].payload.assign(64, 'q');
  std::vector<Frame> out;
  for (const auto& s : specs) {
    Frame f;
    f.bytes = BuildFrame(s);
    // Equal caplen and len mark the frame as captured whole, not cut off by a snapshot length.
    f.header.caplen = f.header.len = static_cast<uint32_t>(f.bytes.size());
    f.header.ts.tv_sec = 1700000000;
    out.push_back(std::move(f));
  }
  return out;
}

void BM_NewPacketAllocless(benchmark::State& state) {
  const auto frames = typicalFrames();
  qv::capture::TcpPacket packet;
  size_t i = 0;
  // Read after the frames are built, so their allocations stay out of the count.
  const uint64_t before = qv::bench::Allocations();
  for (auto _ : state) {
    // Masking with 3 visits 0, 1, 2, 3, 0 and so on; this works only while the number of frames is
    // a power of two and the mask is one less.
    const Frame& f = frames[i++ & 3];
    int kind = qv::capture::NewPacketAllocless(f.header, f.bytes.data(), 1, packet);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(packet);
  }
  // The difference is taken before the counters are filled in, since adding a named counter can
  // itself allocate.
  const uint64_t allocs = qv::bench::Allocations() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NewPacketAllocless);

// The throughput fixture when it exists, else a synthetic file of small segments.
const std::string& captureFile() {
  // The lambda runs once, on the first call; later calls return the same path, so the file
  // benchmarks all read the same capture.
  static const std::string path = [] {
    const std::string fixture = std::string(QV_FIXTURES_DIR) + "/throughput_2000.pcap";
    if (std::filesystem::exists(fixture)) return fixture;
    // The process id in the name keeps two runs at the same time from writing to one file.
    const std::string tmp = (std::filesystem::temp_directory_path() /
                             ("bench_capture_" + std::to_string(getpid()) + ".pcap"))
                                .string();
    std::vector<qv::testframes::RawFrame> frames;
    FrameSpec s;
    s.payload.assign(80, 'x');
    for (int i = 0; i < 20000; ++i) {
      // Advancing by the payload size of 80 makes consecutive segments join without gap or
      // overlap.
      s.seq += 80;
      // The last two fields step together: i = 1234 gives 1700000001 and 234000.
      frames.push_back({BuildFrame(s), 0, 1700000000 + i / 1000, (i % 1000) * 1000});
    }
    qv::testframes::WritePcap(tmp, 1, frames);
    std::atexit([] { std::filesystem::remove(captureFile()); });
    return tmp;
  }();
  return path;
}

// Opens, reads to the end and closes on every call, so a caller that times it pays for all three.
// A file that cannot be opened ends the process, as there is no figure to report.
uint64_t libpcapLoop(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(path.c_str(), errbuf);
  if (!h) std::abort();
  uint64_t n = 0;
  // A count of 0 reads a capture file to its end. libpcap takes a plain function pointer, so the
  // lambda captures nothing and reaches n through the user argument.
  pcap_loop(
      h, 0,
      [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); },
      reinterpret_cast<u_char*>(&n));
  pcap_close(h);
  return n;
}

// Does the same open, read and close as libpcapLoop, which is what makes the two times comparable.
// The optional allocation count covers the loop alone, not opening or closing.
uint64_t handleLoop(const std::string& path, uint64_t* allocsDuringLoop = nullptr) {
  auto p = qv::capture::Pcap::OpenOffline(path);
  if (!p) std::abort();
  const uint64_t before = qv::bench::Allocations();
  (*p)->LoopWithCallbackAllocless(0, [](qv::capture::TcpPacket& pkt) {
    benchmark::DoNotOptimize(pkt.Payload.data());
    return false;
  });
  if (allocsDuringLoop) *allocsDuringLoop = qv::bench::Allocations() - before;
  const uint64_t n = (*p)->PacketCount();
  (*p)->Close();
  return n;
}

void BM_PcapLoopBaseline(benchmark::State& state) {
  // Resolved before the loop, so that writing a synthetic file is never timed.
  const std::string& path = captureFile();
  uint64_t packets = 0;
  for (auto _ : state) packets += libpcapLoop(path);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_PcapLoopBaseline)->Unit(benchmark::kMicrosecond);

void BM_LoopWithCallbackAllocless(benchmark::State& state) {
  const std::string& path = captureFile();
  uint64_t packets = 0, allocs = 0;
  for (auto _ : state) {
    uint64_t a = 0;
    packets += handleLoop(path, &a);
    allocs += a;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(packets));
}
BENCHMARK(BM_LoopWithCallbackAllocless)->Unit(benchmark::kMicrosecond);

// Both loops alternately on the same file; `ratio` is the handle's time over libpcap's.
void BM_LoopRatioToLibpcap(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& path = captureFile();
  Clock::duration base{}, ours{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(libpcapLoop(path));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(handleLoop(path));
    auto t2 = Clock::now();
    // t1 ends one measurement and starts the next. Taking turns spreads slow changes in machine
    // speed over both sums; totals of 20 ms and 30 ms give a ratio of 1.5.
    base += t1 - t0;
    ours += t2 - t1;
  }
  state.counters["ratio"] = benchmark::Counter(std::chrono::duration<double>(ours).count() /
                                               std::chrono::duration<double>(base).count());
}
BENCHMARK(BM_LoopRatioToLibpcap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
