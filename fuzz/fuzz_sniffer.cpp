// Random packet sequences of a few connections through the connection sniffer, with a
// handler whose reads and answers are driven by the input too. Nothing may crash, read out
// of bounds or grow without bound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "../tests/support/replay_source.h"
#include "core/log.h"
#include "fuzz_input.h"
#include "tcp/sniffer.h"

using namespace qv::tcp;
using qv::capture::TcpPacket;

namespace {

using Input = qv::fuzz::Input;

// Readers share one script but each has its own pos_, so every connection starts at the first
// script byte, however many others exist.
class RandomReader : public TcpConnectionHandler {
 public:
  explicit RandomReader(std::shared_ptr<std::vector<uint8_t>> script)
      : script_(std::move(script)) {}
  void OnClear() override {}
  void OnConninfo(const qv::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(Time, TcpReader* r) override { return act(r); }
  DecoderResponse OnResponse(Time, TcpReader* r) override { return act(r); }

 private:
  // Wraps round at the end of the script, which must not be empty because the modulo would then
  // divide by zero.
  uint8_t next() { return (*script_)[pos_++ % script_->size()]; }
  DecoderResponse act(TcpReader* r) {
    if (!r) return DecoderConsumed;
    uint8_t buf[64];
    // A script byte of 13 gives 13 % 7 = 6 and so lands in the default branch, Seek.
    switch (next() % 7) {
      case 0:
        // Asks for 0 to 63 bytes, which stays inside the 64-byte buffer.
        r->Read({buf, static_cast<size_t>(next() % 64)});
        break;
      case 1:
        r->Skip(next());
        break;
      case 2:
        r->ReadBytes(next());
        break;
      case 3: {
        uint8_t pat[3] = {next(), next(), next()};
        r->ReadMultiBytes(pat);
        break;
      }
      case 4:
        r->PayloadStats();
        break;
      case 5:
        r->Clear();
        return DecoderConsumed;
      default:
        r->Seek(next(), next() % 3);
        break;
    }
    if (next() & 1) r->TrimAndSave();
    return static_cast<DecoderResponse>(next() % 3);
  }
  std::shared_ptr<std::vector<uint8_t>> script_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (qv::log::SetLevel(qv::log::ERROR), true);
  (void)quiet;
  Input in{data, size};
  auto script = std::make_shared<std::vector<uint8_t>>();
  for (int i = 0; i < 32; ++i) script->push_back(in.byte());
  const uint8_t mode = in.byte() % 3;
  const uint32_t limit = 1 + in.byte() % 8;

  auto src = std::make_unique<qv::testing::ReplaySource>();
  // Packets are given pointers into these buffers. A deque leaves earlier elements in place as it
  // grows, and this one outlives the sniffer declared below.
  std::deque<std::vector<uint8_t>> payloads;
  while (in.n > 0 && src->packets.size() < 256) {
    TcpPacket p;
    uint8_t head = in.byte();
    bool req = head & 1;
    // Bits 1 and 2 of head pick one of four clients: head 0x05 is a request from 0x0100000a + 2 =
    // 0x0100000c.
    uint32_t client = 0x0100000a + ((head >> 1) & 3);
    p.SrcAddr0 = req ? client : 0x0500000a;
    p.DstAddr0 = req ? 0x0500000a : client;
    p.Source = req ? 40000 : 27017;
    p.Dest = req ? 27017 : 40000;
    p.Flags = in.byte() & 0x1f;
    // Small steps around a base so sequences meet often.
    p.Seq = 1000 + (in.byte() % 64);
    p.AckSeq = 2000 + (in.byte() % 64);
    // A set top bit swaps the nearby number for an arbitrary 32-bit one, which allows large gaps
    // and wraparound.
    if (in.byte() & 0x80) p.Seq = in.u32();
    auto& pl = payloads.emplace_back(in.byte() % 32);
    for (auto& b : pl) b = in.byte();
    p.Payload = {pl.data(), pl.size()};
    src->packets.push_back(p);
  }
  qv::capture::Netdevice nd;
  nd.Name = "fuzz0";
  nd.Binds = {{*qv::capture::IpAddr::Parse("10.0.0.5"), 27017}};
  auto s = TcpConnectionSniffer::NewWithGenerator(
      std::move(src), nd, false, 0, 0, true, 0, nullptr,
      [script] { return std::make_unique<RandomReader>(script); });
  if (!s) return 0;
  (*s)->SetSyncMode(mode == 0 ? CapSyncMode::Sync
                              : (mode == 1 ? CapSyncMode::Auto : CapSyncMode::Async));
  (*s)->SetStreamLengthLimit(limit);
  (*s)->SetFlushTiming({std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
  (*s)->Run(2);
  return 0;
}
