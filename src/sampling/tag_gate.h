// The tag-families switch of the metrics task: a tag-rate detector watches how many new
// tag pairs appear; when the rate stays high, the tag names with too many values are
// blocked (with the fallback blocker, tag metrics are switched off for good) and the
// service is told through events. Until the detector has seen enough time, tag families
// only go out while there are few tagged queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/tag_families.h"
#include "sampling/api_sinks.h"
#include "sampling/tag_rate.h"

namespace qv::sampling {

struct TagGateSettings {
  uint64_t HostID = 0;
  double MaxAvgDigestRate = 10;   // max-avg-digest-rate
  int64_t MaxSampleSlots = 7500;  // max-sample-slots
  std::string AgentMetricName = "qv_docdb_query";
  // The process-wide disable-tagging switch.
  std::shared_ptr<std::atomic<bool>> DisableTagging;
  // Blocks one tag name; absent: the fallback that disables tag metrics altogether.
  std::function<void(const std::string&)> Blocker;
  // The events service; an empty function means no client.
  std::function<qv::Result<api::Response>(api::Event)> CreateEvent;
  // The wall clock in seconds; absent: the system clock.
  std::function<int64_t()> Now;
};

class TagRateGate final : public pipeline::TagFamilyGate {
 public:
  explicit TagRateGate(TagGateSettings settings);
  void AddTag(std::string_view name, std::string_view value, Ts now) override;
  bool Emit(const pipeline::TagFamilies& tags, const pipeline::familyStats& taggedTotals,
            Sample& s) override;

  // Handles a high tag rate: blocks the culprits, or switches tag metrics off; true when
  // handled, false for a misfire (too few tag families to matter).
  bool HandleHighTagRate(const pipeline::TagFamilies& tags);

  const TagRateDetector& Detector() const { return *detector_; }
  int Misfires() const { return misfires_; }

 private:
  bool taggingEnabled() const;
  std::unique_ptr<TagRateDetector> newDetector() const;
  void sendEvent(const std::string& level, const std::string& message);

  TagGateSettings settings_;
  std::string prefix_;  // "agents." + agent name
  std::unique_ptr<TagRateDetector> detector_;
  int misfires_ = 0;
  int64_t lastMisfireReport_ = 0;
};

// The gate factory the metrics task is given.
std::function<std::unique_ptr<pipeline::TagFamilyGate>()> NewTagRateGate(TagGateSettings settings);

}  // namespace qv::sampling
