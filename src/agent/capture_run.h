// The capture run: chooses where packets come from (a capture file, else the live devices
// found from the bindings) and runs one connection sniffer per source on the main task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/derived.h"
#include "agent/options.h"
#include "agent/progress.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "core/ticker.h"
#include "output/telemetry.h"
#include "pipeline/capture_stats.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace qv::agent {

struct CaptureContext {
  const Settings* settings = nullptr;
  Derived* derived = nullptr;  // the IPv6 switch may be turned off by a retry
  Ticker* ticker = nullptr;
  std::shared_ptr<tcp::ConnectionEventChan> connectionEvents;
  Chan<Sample>* metricSamples = nullptr;
  tcp::TcpConnectionHandlerFactory factory;
  // Periodic packet statistics of one live device (the tick queue is the device's own
  // subscription); empty when not available.
  std::function<void(const std::string& device, pipeline::PacketStatsSource source,
                     Chan<TickTime>& ticks, bool withHostTotals)>
      packetStats;
  // The API (events of the capture) and the feature that mirrors the capture's state;
  // either may be empty.
  std::shared_ptr<api::Client> api;
  features::FeaturePtr queryMetrics;
  // The capture's check-in state "Pcap", started with the first live device.
  checkin::StatePtr pcapState;
  // Where the capture sources are announced and counted; may be null.
  Progress* progress = nullptr;
  // Seconds to wait when no device matches (60; tests shorten it).
  std::chrono::seconds noDeviceWait{60};
  // Closed at shutdown: tells the network watchdog to quit.
  std::shared_ptr<Signal> watchdogStop;
  // Reports that nothing was captured for too long (the watchdog's inactivity); returns
  // the id of the event sent, empty when none went out. May be empty.
  std::function<std::string()> noTraffic;
  // Set (from any task) when the agent is stopping: no further sniffer starts.
  std::shared_ptr<std::atomic<bool>> stopRequested = std::make_shared<std::atomic<bool>>(false);
};

// Returns when the foreground sniffer ends or no device could be used: true for a normal
// end, false when a fault ended the capture.
bool RunCapture(CaptureContext& ctx);

// Asks every running capture to end (from any task) and keeps new ones from starting.
void StopCapture(std::atomic<bool>& stopRequested);

}  // namespace qv::agent
