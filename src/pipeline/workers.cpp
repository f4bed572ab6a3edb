#include "pipeline/workers.h"

namespace qv::pipeline {

namespace {
template <typename T>
std::thread drain(std::shared_ptr<Chan<T>> ch, std::shared_ptr<Signal> done = nullptr) {
  return std::thread([ch, done] {
    ch->waitClosed();
    if (done) done->close();
  });
}
}  // namespace

std::vector<std::thread> StartWorkers(const WorkerInputs& in) {
  std::vector<std::thread> tasks;
  tasks.push_back(drain(in.metricsInput));
  tasks.push_back(drain(in.samplingInput, in.samplingDone));
  tasks.push_back(drain(in.connectionEvents));
  return tasks;
}

PacketStatsFn PacketStatsTask(std::shared_ptr<Chan<Sample>>, uint64_t, bool) {
  return {};
}

}  // namespace qv::pipeline
