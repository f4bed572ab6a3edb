/*
 * Reacts when distinct tags keep appearing too fast. AddTag feeds the detector, and Emit publishes
 * its figures and, on a high rate, has HandleHighTagRate look for the tag names responsible. Each
 * culprit goes to the blocker; when no name stands out, the DisableTagging flag is set and tagging
 * stops as a whole. After a handled high rate Emit returns false and, if tagging is still on,
 * starts over with a fresh detector.
 */
#include "sampling/tag_gate.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "core/log.h"
#include "core/strconv.h"

namespace qv::sampling {

namespace {
constexpr uint32_t kTagTimeThreshold = 60;
constexpr int64_t kMisfireReportInterval = 300;
}  // namespace

TagRateGate::TagRateGate(TagGateSettings settings)
    : settings_(std::move(settings)), prefix_("agents." + settings_.AgentMetricName) {
  if (!settings_.Now) settings_.Now = WallSeconds;
  // The flag has to exist before the default blocker captures it. The blocker holds the shared
  // pointer and not the gate, so it keeps working in copies that outlive the gate.
  if (!settings_.DisableTagging) settings_.DisableTagging = std::make_shared<std::atomic<bool>>();
  if (!settings_.Blocker) {
    auto flag = settings_.DisableTagging;
    settings_.Blocker = [flag](const std::string& name) {
      log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics",
                 strconv::Quote(name));
      flag->store(true);
    };
  }
  detector_ = newDetector();
}

std::unique_ptr<TagRateDetector> TagRateGate::newDetector() const {
  // A slot count of 0 or less becomes 1, since a negative one would turn into a huge unsigned
  // number.
  return std::make_unique<TagRateDetector>(
      static_cast<uint64_t>(std::max<int64_t>(settings_.MaxSampleSlots, 1)), kTagTimeThreshold,
      settings_.MaxAvgDigestRate, settings_.Now());
}

bool TagRateGate::taggingEnabled() const {
  return !settings_.DisableTagging->load();
}

void TagRateGate::AddTag(std::string_view name, std::string_view value, Ts now) {
  detector_->AddTag(name, value, now);
}

void TagRateGate::sendEvent(const std::string& level, const std::string& message) {
  if (!settings_.CreateEvent) return;
  api::Event ev = api::NewEvent(settings_.HostID, "High Distinct Tag Rate", level, message);
  ev.Metric = prefix_ + ".tags.avg_tput";
  if (auto r = settings_.CreateEvent(std::move(ev)); !r)
    log::Printf("Failed to send high distinct tag rate event [{}]: {}", message, r.error());
}

bool TagRateGate::HandleHighTagRate(const pipeline::TagFamilies& tags) {
  const std::size_t total = tags.size();
  // Ten times the permitted rate: at 25.5 the bound is 255, so 254 tags are a misfire and block
  // nothing.
  const auto bound = static_cast<std::size_t>(std::floor(settings_.MaxAvgDigestRate * 10));
  if (total < bound) {
    ++misfires_;
    const int64_t now = settings_.Now();
    // Misfires reach the normal log at most once per interval; those between go to the debug log,
    // but still count.
    if (now - lastMisfireReport_ >= kMisfireReportInterval) {
      lastMisfireReport_ = now;
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", total, bound,
                  misfires_);
    } else {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", total, bound,
                  misfires_);
    }
    return false;
  }

  std::map<std::string, std::size_t> perName;
  for (const auto& [tag, f] : tags) ++perName[tag.Name];
  // With 1000 tags the limit is 31, so a name with 32 of them is a culprit. Spread evenly over 40
  // names, each has 25 and none is, which leads to the general switch-off below.
  const auto limit = static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(total))));
  // Whether events may still be sent is decided once, before any blocker can switch
  // tagging off, so every culprit is reported.
  const bool report = taggingEnabled();
  bool culprit = false;
  for (const auto& [name, n] : perName) {
    if (n <= limit) continue;
    culprit = true;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name,
                n, total, perName.size());
    settings_.Blocker(name);
    if (report)
      sendEvent("info", fmt::format("High distinct tag rate detected for {}. Tag metrics disabled "
                                    "for that particular tag.",
                                    strconv::Quote(name)));
  }
  // Blocking the culprits was enough if tagging is still on. Otherwise the blocker itself switched
  // it off, as the default one does, and the general warning is sent as well.
  if (culprit && taggingEnabled()) return true;
  if (!culprit) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", perName.size(),
               total);
    settings_.DisableTagging->store(true);
  }
  sendEvent("warn",
            "High distinct tag rate detected. Tag metrics disabled. Please contact Quorvane for "
            "support.");
  return true;
}

bool TagRateGate::Emit(const pipeline::TagFamilies& tags, const pipeline::familyStats& taggedTotals,
                       Sample& s) {
  const RateDetector& rate = detector_->Rate();
  // Both answers are taken now because rate refers into detector_, which may be replaced below;
  // rate must not be used after that.
  const bool high = rate.High();
  const bool primed = rate.Primed(settings_.Now());
  s.Set(prefix_ + ".tags.avg_tput", rate.PreviousAvgRate(), kTypeGauge);
  s.Set(prefix_ + ".tags.per_tag_totals", static_cast<double>(taggedTotals.Count), kTypeGauge);
  if (high) s.Set(prefix_ + ".tags.high_rate", 1, kTypeGauge);
  if (primed) s.Set(prefix_ + ".tags.primed", 1, kTypeGauge);
  if (high && HandleHighTagRate(tags)) {
    // A new detector has no streak, so the buckets that led here do not trigger the same reaction
    // at the next Emit.
    if (taggingEnabled()) detector_ = newDetector();
    return false;
  }
  // Before the detector is primed, only a count below the whole part of the permitted rate passes:
  // 24 does at 25.5, 25 does not.
  return primed || taggedTotals.Count < static_cast<uint64_t>(settings_.MaxAvgDigestRate);
}

std::function<std::unique_ptr<pipeline::TagFamilyGate>()> NewTagRateGate(TagGateSettings settings) {
  // Every gate copies the settings, but a DisableTagging flag supplied by the caller is shared
  // through its pointer, so one gate's switch-off reaches them all. Without one, each gate creates
  // its own.
  return [settings] { return std::make_unique<TagRateGate>(settings); };
}

}  // namespace qv::sampling
