/*
 * Creates a capture handle, applies its settings and activates it last, since libpcap accepts
 * these settings only before activation.
 */
#include "capture/openlive.h"

#include <algorithm>

#include "core/log.h"

namespace qv::capture {

Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(std::string_view device, int bufferSize,
                                                 int snaplen, bool promisc, int timeoutMs) {
  auto created = Pcap::Create(device);
  if (!created) {
    log::Warnf("Create failed: {}", created.error());
    return Err(created.error());
  }
  std::unique_ptr<Pcap> p = std::move(*created);
  // Shared exit for the fatal steps: logs, closes the handle and returns the library's message.
  auto fail = [&](std::string_view what, const std::string& err) -> Result<std::unique_ptr<Pcap>> {
    log::Warnf("{} {}", what, err);
    p->Close();
    return Err(err);
  };
  if (auto st = p->SetBufferSize(bufferSize); !st) return fail("SetBufferSize failed:", st.error());
  if (auto st = p->SetSnaplen(snaplen); !st) return fail("SetSnaplen failed:", st.error());
  if (promisc) {
    // Without promiscuous mode the host's own traffic is still captured, so opening goes on.
    if (auto st = p->SetPromisc(true); !st) log::Warnf("Cannot set promiscuous mode");
  }
  // A requested 0 becomes 10, while 500 stays 500.
  if (auto st = p->SetTimeout(std::max(timeoutMs, kMinReadTimeoutMs)); !st) {
    return fail("SetTimeout failed:", st.error());
  }
  if (auto st = p->Activate(); !st) return fail("Activate failed:", st.error());
  return p;
}

}  // namespace qv::capture
