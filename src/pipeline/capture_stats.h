// Capture statistics: the packet counters of one capture device, and the host's request
// and response byte totals, once per second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/capture_stat.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/ticker.h"
#include "output/telemetry.h"

namespace qv::pipeline {

// Where the figures come from: the device's sniffer and the process-wide byte totals.
struct PacketStatsSource {
  // The device's capture counters; the error "EOF" once its capture has ended.
  std::function<Result<capture::Stat>()> GetPacketStats;
  // Request and response bytes over all sniffers.
  std::function<std::pair<uint64_t, uint64_t>()> GetGlobalStats;
  // Whether query metrics are flowing; absent: the liveness checkpoint.
  std::function<bool()> IsAlive;
};

struct PacketStatsSettings {
  std::string Device;
  uint64_t HostID = 0;
  // Only the first device's task writes the host byte totals.
  bool WithHostTotals = false;
  bool DryRun = false;
  uint64_t Multiplier = 1;  // applied to the byte totals
};

// "agents.all.libpcap." + the scrubbed device name.
std::string PacketStatsPrefix(std::string_view device);

// Writes one second's capture figures. The byte totals are written only when asked
// for and while query metrics are alive: without them the totals would describe
// traffic the agent no longer turns into query metrics.
void WritePacketStats(Sample& s, const std::string& prefix, const capture::Stat& st,
                      const PacketStatsSettings& settings, const PacketStatsSource& source);

// Runs until the tick queue closes or the capture has ended.
void SamplePacketStats(Chan<TickTime>& ticks, Chan<Sample>& out, PacketStatsSettings settings,
                       PacketStatsSource source);

}  // namespace qv::pipeline
