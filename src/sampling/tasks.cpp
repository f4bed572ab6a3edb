#include "sampling/tasks.h"

#include "api/checkin.h"
#include "core/log.h"
#include "core/robust.h"

namespace qv::sampling {

namespace {

// One run of the sampling task: its own digest queue and sender, taken down in order
// however the run ends. The sender first sends every digest still queued: those ids are
// already remembered as announced, so a digest left behind here would never reach the
// service from this process.
class digestSenderScope {
 public:
  digestSenderScope(Ticker& ticker, const SamplingTaskInputs& in)
      : sub_(ticker.Subscribe("DigestQueue")) {
    auto [dq, sender] =
        NewDigestQueue(static_cast<std::size_t>(std::max<int64_t>(in.DigestQueueSize, 1)),
                       in.MaxQuerySlots, in.QueryObfuscation, in.api.BulkCreate, sub_);
    queue_ = std::move(dq);
    sender_ = std::move(sender);
  }
  ~digestSenderScope() {
    queue_->Finish();
    if (sender_.joinable()) sender_.join();
    sub_->Unsubscribe();
  }
  DigestQueue* Queue() const { return queue_.get(); }

 private:
  std::shared_ptr<Subscriber> sub_;
  std::shared_ptr<DigestQueue> queue_;
  std::thread sender_;
};

}  // namespace

std::vector<std::thread> StartSamplingTasks(const SamplingTaskInputs& in) {
  std::vector<std::thread> tasks;
  {
    auto sub = in.ticker->Subscribe("TrackSamplesDigests");
    tasks.push_back(GoRobust([in, sub] {
      checkin::TaskScope reported("TrackSamplesDigests");
      TrackSamplesDigests(in.api, *in.status, sub->C(), *in.metricSamples, in.tracking);
      sub->Unsubscribe();
    }));
  }
  tasks.push_back(GoRobust([in] {
    {
      checkin::TaskScope reported("SampleStats");
      digestSenderScope digests(*in.ticker, in);
      SampleStats(*in.events, digests.Queue(), in.samples.get(), in.status.get(), in.sampling);
    }
    if (in.samplingDone) in.samplingDone->close();
  }));
  return tasks;
}

std::thread StartProcessTags(Ticker& ticker, std::shared_ptr<pipeline::QueryTagChan> tags,
                             std::shared_ptr<Chan<Sample>> metricSamples, ApiSinks api,
                             ProcessTagsSettings settings) {
  log::Printf("Query Tags enabled");
  auto sub = ticker.Subscribe("ProcessTags");
  return GoRobust([sub, tags, metricSamples, api, settings] {
    auto state = checkin::StartWithTimeout("ProcessTags", std::chrono::nanoseconds(0));
    checkin::ExitOnReturn exitState(state);
    ResultLogger reporter;
    ProcessTags(*tags, sub->C(), api, &reporter, metricSamples.get(), settings);
    sub->Unsubscribe();
  });
}

}  // namespace qv::sampling
