// Real driver traffic: every recorded fixture goes through the capture handle with the
// filter composed from its server binding, as a capture-file run of the agent does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/bpf.h"
#include "capture/netdevice.h"
#include "capture/pcap.h"

namespace qv::capture {
namespace {

TEST(Fixtures, EveryRecordedCaptureDecodesCleanlyThroughItsFilter) {
  namespace fs = std::filesystem;
  const fs::path dir = QV_FIXTURES_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".pcap") continue;
    // The expected facts sit beside the recording: x.pcap pairs with x.truth.json. A recording
    // without that partner is passed over and not counted.
    fs::path truthPath = entry.path();
    truthPath.replace_extension(".truth.json");
    if (!fs::exists(truthPath)) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const auto truth = nlohmann::json::parse(std::ifstream(truthPath));
    const std::string bind = truth["server"]["bind"];

    auto p = Pcap::OpenOffline(entry.path().string());
    ASSERT_TRUE(p) << p.error();
    // The test device expands wildcard binds to loopback addresses, so the result does not depend
    // on the host's interfaces.
    Netdevice dev = DenormalizeBindings(bind, true, true, kTestDevice);
    // Exactly one endpoint is required because Binds[0] stands for the server in the checks below.
    ASSERT_EQ(dev.Binds.size(), 1u);
    // The link type comes from the opened recording, since the filter text can differ by link
    // type.
    auto filter = composeBPF(true, 0, 0, 0, true, (*p)->Datalink(), dev.Name, dev.Binds,
                             dev.IsLoopback, dev.Err);
    ASSERT_TRUE(filter) << filter.error();
    ASSERT_TRUE((*p)->Setfilter(filter->Text));

    const std::string server = dev.Binds[0].String();
    // "elsewhere" counts packets with the server at neither end, which the filter should have
    // removed.
    uint32_t seen = 0, withPayload = 0, elsewhere = 0;
    (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      ++seen;
      if (!pkt.Payload.empty()) ++withPayload;
      if (pkt.GetSrc() != server && pkt.GetDst() != server) ++elsewhere;
      return false;
    });
    EXPECT_GT(seen, 0u);
    EXPECT_GT(withPayload, 0u);
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ((*p)->PacketCount(), seen);  // nothing rejected by the decoder
  }
  // Without this, a directory holding no complete pair would pass with nothing checked.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace qv::capture
