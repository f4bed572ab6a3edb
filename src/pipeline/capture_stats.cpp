/*
 * Turns each tick into one sample of a capture device's packet counters, with the host's byte
 * totals added when settings and liveness allow. The loop asks the source for the current
 * counters, fills a fresh sample under a prefix built once per run, and hands it over for
 * delivery. Nothing is accumulated here between ticks.
 */
#include "pipeline/capture_stats.h"

#include "core/log.h"
#include "pipeline/family_stats.h"
#include "pipeline/stats_tick.h"
#include "platform/liveness.h"

namespace qv::pipeline {

std::string PacketStatsPrefix(std::string_view device) {
  return "agents.all.libpcap." + ScrubMetricNameComponent(device);
}

void WritePacketStats(Sample& s, const std::string& prefix, const capture::Stat& st,
                      const PacketStatsSettings& settings, const PacketStatsSource& source) {
  auto total = [&](std::string_view suffix, double v) {
    s.Set(prefix + std::string(suffix), v, kTypeTotal);
  };
  total(".packets_received.tput", st.Received);
  total(".packets_captured.tput", st.Captured);
  total(".packets_dropped.tput", st.Dropped);
  total(".packets_ifdropped.tput", st.IfDropped);
  for (const auto& [kind, count] : st.DecodeErr) {
    total(".packets_decerr_" + kind + ".tput", count);
  }
  s.Set(prefix + ".connections_tracked.count", st.ConnTracked, kTypeGauge);

  // The cheap checks come first, so a device that does not write the host totals never runs the
  // liveness probe.
  if (!settings.WithHostTotals || !source.GetGlobalStats) return;
  const bool alive = source.IsAlive ? source.IsAlive() : dbstatus::IsAlive();
  if (!alive) return;
  const auto [received, sent] = source.GetGlobalStats();
  // Only the byte totals take the multiplier; the packet counters above go out as the source gave
  // them.
  s.Set("host.status.bytes_received", ScaledValue(received, settings.Multiplier), kTypeTotal);
  s.Set("host.status.bytes_sent", ScaledValue(sent, settings.Multiplier), kTypeTotal);
}

void SamplePacketStats(Chan<TickTime>& ticks, Chan<Sample>& out, PacketStatsSettings settings,
                       PacketStatsSource source) {
  const std::string prefix = PacketStatsPrefix(settings.Device);
  while (auto t = ticks.recv()) {
    auto st = source.GetPacketStats();
    if (!st) {
      // End of data ends the task without a warning. Other errors cost just this tick: no sample
      // goes out, and the next tick tries again.
      if (st.error() == capture::kEndOfData) return;
      log::Warnln("PacketStats: ", st.error());
      continue;
    }
    Sample s = NewTickSample(settings.HostID, *t);
    WritePacketStats(s, prefix, *st, settings, source);
    DeliverSample(out, std::move(s), settings.DryRun);
  }
}

}  // namespace qv::pipeline
