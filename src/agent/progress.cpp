#include "agent/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"

namespace qv::agent {

void Progress::AddSource(tcp::TcpConnectionSniffer::Ptr sniffer, std::string description) {
  std::lock_guard lock(mu_);
  sniffers_.push_back(std::move(sniffer));
  descriptions_.push_back(std::move(description));
  lastCaptured_.push_back(0);
}

void Progress::LogCapturing() {
  std::lock_guard lock(mu_);
  if (logged_ || descriptions_.empty()) return;
  logged_ = true;
  log::Printf("{}", CapturingLine(descriptions_));
}

uint64_t Progress::Packets() {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (size_t i = 0; i < sniffers_.size(); ++i) {
    if (auto st = sniffers_[i]->GetPacketStats()) lastCaptured_[i] = st->Captured;
    total += lastCaptured_[i];
  }
  return total;
}

std::string CapturingLine(const std::vector<std::string>& sources) {
  return fmt::format("capturing MongoDB traffic on {}", fmt::join(sources, "; "));
}

std::string FirstSampleLine(uint64_t packets, uint64_t queries) {
  return fmt::format(
      "first metrics sample sent to the aggregator: {} packets captured and {} queries decoded "
      "so far",
      packets, queries);
}

std::thread RelaySamples(std::shared_ptr<Chan<Sample>> in, std::shared_ptr<Chan<Sample>> out,
                         std::function<void()> onFirst) {
  return std::thread([in, out, onFirst = std::move(onFirst)] {
    bool first = true;
    while (auto s = in->recv()) {
      out->send(std::move(*s));
      if (first && onFirst) onFirst();
      first = false;
    }
    out->close();
  });
}

}  // namespace qv::agent
