// The capture run: chooses where packets come from (a capture file, else the live devices
// found from the bindings) and runs one connection sniffer per source on the main task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/derived.h"
#include "agent/options.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "core/ticker.h"
#include "output/telemetry.h"
#include "tcp/sniffer.h"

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
  std::function<void(const std::string& device, tcp::TcpConnectionSniffer::Ptr sniffer,
                     Chan<TickTime>& ticks, bool withHostTotals)>
      packetStats;
  // The API (events of the capture) and the feature that mirrors the capture's state;
  // either may be empty.
  std::shared_ptr<api::Client> api;
  features::FeaturePtr queryMetrics;
  // The capture's check-in state "Pcap", started with the first live device.
  checkin::StatePtr pcapState;
  // Seconds to wait when no device matches (60; tests shorten it).
  std::chrono::seconds noDeviceWait{60};
};

// Returns when the foreground sniffer ends or no device could be used.
void RunCapture(CaptureContext& ctx);

}  // namespace qv::agent
