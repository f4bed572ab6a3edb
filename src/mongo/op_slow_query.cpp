#include "mongo/op_slow_query.h"

#include <atomic>
#include <thread>

#include "core/duration.h"
#include "core/log.h"
#include "core/strconv.h"

namespace qv::mongo {

namespace {

std::atomic<std::int64_t> gSlowQueryNanos{
    std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

// The queue and its task live for the whole process; at exit the queue is closed so
// the task ends and is joined instead of being left running.
struct ServerVariables {
  std::shared_ptr<ServerVariableChan> queue =
      std::make_shared<ServerVariableChan>(kServerVariableQueueCapacity);
  std::thread task;

  ServerVariables() {
    task = std::thread([q = queue] {
      while (auto item = q->recv()) ProcessServerVariable(*item);
    });
  }
  ~ServerVariables() {
    queue->close();
    if (task.joinable()) task.join();
  }
};

}  // namespace

void SetSlowQueryTime(std::chrono::nanoseconds threshold) {
  gSlowQueryNanos.store(threshold.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds SlowQueryTime() {
  return std::chrono::nanoseconds(gSlowQueryNanos.load(std::memory_order_relaxed));
}

std::shared_ptr<ServerVariableChan> ServerVariableQueue() {
  static ServerVariables vars;
  return vars.queue;
}

void ProcessServerVariable(const MetricAgentData& item) {
  // Every record the metrics agent sends may make a line, and the peer's names and values
  // are written escaped: a peer can neither flood the log nor forge lines in it.
  static log::RateLimit limit;
  auto line = [&](int level, std::string_view format) {
    if (auto v = limit.Allow(); v.write)
      log::Write(level, fmt::format(fmt::runtime(format), item.Type, log::Escape(item.Name),
                                    log::Escape(item.Value)) +
                            v.Note());
  };
  if (item.Type != MetricAgentDataServerVar) {
    line(log::WARN, "MetricAgentData Type={} [{}]=[{}]");
    return;
  }
  if (item.Name != "slowOpThresholdMs") {
    line(log::INFO, "MetricAgentVariable [{1}]=[{2}]");
    return;
  }
  auto ms = strconv::ParseInt(item.Value, 10, 64);
  // Values so large that the threshold would overflow are as unusable as a non-number.
  constexpr std::int64_t kMaxMillis = INT64_MAX / 1000000;
  if (!ms || *ms <= 0 || *ms > kMaxMillis) {
    line(log::WARN, "MetricAgentVariable [{1}]=[{2}]");
    return;
  }
  auto next = std::chrono::nanoseconds(std::chrono::milliseconds(*ms));
  auto old = std::chrono::nanoseconds(gSlowQueryNanos.exchange(next.count()));
  if (old != next) {
    if (auto v = limit.Allow(); v.write)
      log::Printf("SlowQueryDuration changed from {} to {}{}", FormatDuration(old),
                  FormatDuration(next), v.Note());
  }
}

}  // namespace qv::mongo
