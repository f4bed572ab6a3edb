/*
 * Gathers what the capture sources, the shared query counter and the aggregator sender report, and
 * turns it into log lines and health figures. One mutex guards the per-source lists, which use the
 * same index for the same source, and the logged flag; the sender's marks are atomics, updated
 * without that lock. Sources have to be added before the capturing line is logged, since it is
 * written once and names only those present by then.
 */
#include "agent/progress.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "platform/service_notify.h"
#include "tcp/dump_helper.h"

namespace qv::agent {

void Progress::AddSource(tcp::TcpConnectionSniffer::Ptr sniffer, std::string description) {
  std::lock_guard lock(mu_);
  sniffers_.push_back(std::move(sniffer));
  descriptions_.push_back(std::move(description));
  lastCaptured_.push_back(0);
}

void Progress::LogCapturing() {
  std::lock_guard lock(mu_);
  // With no source yet the flag stays off, so a later call can still log the line and report
  // readiness.
  if (logged_ || descriptions_.empty()) return;
  logged_ = true;
  const std::string line = CapturingLine(descriptions_);
  log::Printf("{}", line);
  platform::NotifyReady(line);
}

bool Progress::Capturing() {
  std::lock_guard lock(mu_);
  return logged_;
}

std::vector<std::string> Progress::Sources() {
  std::lock_guard lock(mu_);
  return descriptions_;
}

std::string Progress::CheckCommand() {
  std::lock_guard lock(mu_);
  if (sniffers_.empty()) return "tcpdump";
  const auto& s = sniffers_.front();
  // The helper captures on every interface.
  const std::string device = s->Device() == tcp::kHelperDevice ? "any" : s->Device();
  return fmt::format("tcpdump -n -c 10 -i {} '{}'", device, s->FilterText());
}

uint64_t Progress::Packets() {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (size_t i = 0; i < sniffers_.size(); ++i) {
    // A failed read keeps the previous count, and the larger of that and the end count is added: a
    // last read of 90 with an end count of 100 adds 100.
    if (auto st = sniffers_[i]->GetPacketStats()) lastCaptured_[i] = st->Captured;
    total += std::max<uint64_t>(lastCaptured_[i], sniffers_[i]->CapturedAtEnd());
  }
  return total;
}

std::string CapturingLine(const std::vector<std::string>& sources) {
  return fmt::format("capturing MongoDB traffic on {}", fmt::join(sources, "; "));
}

std::string FirstSampleLine(uint64_t heldPackets, uint64_t heldQueries, uint64_t packets,
                            uint64_t queries) {
  return fmt::format(
      "first metrics sample sent to the aggregator: it held {} packets and {} queries; {} "
      "packets captured and {} queries decoded so far",
      heldPackets, heldQueries, packets, queries);
}

std::pair<uint64_t, uint64_t> TrafficHeld(std::span<const Observation> sample) {
  constexpr std::string_view kPackets = ".packets_captured.tput";
  constexpr std::string_view kQueries = "host.totals.queries.tput";
  uint64_t packets = 0;
  uint64_t queries = 0;
  for (const auto& o : sample) {
    // Negative values are skipped as well as zero, since they must not reach the unsigned casts
    // below.
    if (o.Value <= 0) continue;
    if (o.Name == kQueries) {
      queries += static_cast<uint64_t>(o.Value);
    } else if (o.Name.ends_with(kPackets)) {
      packets += static_cast<uint64_t>(o.Value);
    }
  }
  return {packets, queries};
}

void Progress::SampleSent(std::span<const Observation> sample) {
  // Stored ahead of the returns below, so a sample without traffic still counts as the last one
  // sent.
  lastSentNs_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (firstSentLogged_.load()) return;
  auto [heldPackets, heldQueries] = TrafficHeld(sample);
  if (heldPackets == 0 && heldQueries == 0) return;
  // If two callers get past the check above, only the one that flips the flag logs. Packets() then
  // takes mu_, so SampleSent must not be called with it held.
  if (firstSentLogged_.exchange(true)) return;
  log::Printf("{}", FirstSampleLine(heldPackets, heldQueries, Packets(), queries->load()));
}

Progress::Figures Progress::Now() {
  Figures f;
  {
    std::lock_guard lock(mu_);
    // AddSource does not extend this list, so it catches up here, with new entries starting at 0.
    lastDropped_.resize(sniffers_.size(), 0);
    for (size_t i = 0; i < sniffers_.size(); ++i) {
      if (auto st = sniffers_[i]->GetPacketStats()) {
        lastCaptured_[i] = st->Captured;
        lastDropped_[i] = uint64_t{st->Dropped} + st->IfDropped;
      }
      f.packets += std::max<uint64_t>(lastCaptured_[i], sniffers_[i]->CapturedAtEnd());
      f.dropped += lastDropped_[i];
    }
  }
  f.queries = queries->load();
  f.notSent = notSent_.load();
  const int64_t sent = lastSentNs_.load();
  if (sent >= 0) {
    const auto ago = std::chrono::steady_clock::now().time_since_epoch() -
                     std::chrono::steady_clock::duration(sent);
    f.lastSentAgo = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
  }
  return f;
}

std::string FiguresText(const Progress::Figures& f) {
  std::string sent =
      f.lastSentAgo < 0 ? std::string("never") : fmt::format("{}s ago", f.lastSentAgo);
  // With lastSentAgo 3 and notSent 2 the text ends in "sent 3s ago, 2 samples not delivered"; at
  // notSent 0 the last part is left out.
  std::string notSent =
      f.notSent == 0 ? std::string() : fmt::format(", {} samples not delivered", f.notSent);
  return fmt::format("packets={} queries={} dropped={} last metrics sample sent {}{}", f.packets,
                     f.queries, f.dropped, sent, notSent);
}

}  // namespace qv::agent
