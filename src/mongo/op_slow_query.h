// The slow-query threshold: starts from `slow-query-time` and follows the server's own
// "slowOpThresholdMs" as the metrics agent reports it through the server-variable queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/chan.h"
#include "core/metric_agent_data.h"

namespace qv::mongo {

inline constexpr std::size_t kServerVariableQueueCapacity = 512;

using ServerVariableChan = Chan<MetricAgentData>;

// Read and replaced atomically; SlowQueryFlag compares against it from any task.
void SetSlowQueryTime(std::chrono::nanoseconds threshold);
std::chrono::nanoseconds SlowQueryTime();

// The process-wide server-variable queue. Its task (started with the queue, on first
// use) takes items until the queue is closed.
std::shared_ptr<ServerVariableChan> ServerVariableQueue();

// What the task does with one item.
void ProcessServerVariable(const MetricAgentData& item);

}  // namespace qv::mongo
