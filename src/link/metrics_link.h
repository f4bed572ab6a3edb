// ConnectToMetrics: the link to the sibling metrics agent. Two conversations share one
// local connection: forwardSamples writes every full-text query sample to the metrics
// agent, collectServerVars reads the server variables it pushes back and hands them to
// the MongoDB decoder's server-variable queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/metric_agent_data.h"
#include "core/query_sample.h"
#include "link/connect_agents.h"

namespace qv::link {

using SampleChan = Chan<QuerySamplePtr>;

// Where the link publishes its stop queue for the shutdown sequence. Closing the holder
// before the link has published anything still stops the link as soon as it does, so an
// early shutdown cannot miss it.
class StopHolder {
 public:
  void Publish(std::shared_ptr<Signal> stop);
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<Signal> stop_;
  bool closed_ = false;
};

struct MetricsLinkInputs {
  std::shared_ptr<SampleChan> samples;  // absent when sampling is off
  std::shared_ptr<Signal> completion;   // closed once the link has ended
  std::string runDir;
  std::string metricsAgentName;
  std::string metricsAgentUser;  // the account the metrics agent runs as; empty: root or ours
  uint64_t hostId = 0;
  std::shared_ptr<Chan<MetricAgentData>> serverVars;
  std::shared_ptr<StopHolder> stopOut;
  CheckinUpdate checkin;
  LinkTimings timings;
};

// The socket address: run directory / metrics-agent name "_" host id / "ipc". The name
// must be a single path component.
Result<std::string> MetricsAgentAddress(const std::string& runDir, const std::string& name,
                                        uint64_t hostId);

// Runs the link until it is stopped through the holder or the samples queue is closed.
void ConnectToMetrics(MetricsLinkInputs in);

// The conversations, exposed for tests.
uint8_t ForwardSamples(SampleChan& samples, const Conn& conn, const MultiClosePtr& restart,
                       const CheckinUpdate& checkin);
uint8_t CollectServerVars(Chan<MetricAgentData>* serverVars, const Conn& conn,
                          const MultiClosePtr& restart, const CheckinUpdate& checkin);

// The most a single record from the metrics agent may take; server variables are small.
inline constexpr std::size_t kMaxServerVarMessage = 64 * 1024;

}  // namespace qv::link
