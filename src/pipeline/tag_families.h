// The per-tag metric families and the gate that decides, each second, whether they are
// written out.
//
// Tag values come from query comments and can vary without bound, so whether the tag
// families go out is a policy of its own (a rate detector watches how many new tag
// pairs appear and can switch tag metrics off). The metrics task keeps the families and
// asks the gate; the gate sees every counted pair and the families themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "mongo/tags.h"
#include "output/telemetry.h"
#include "pipeline/family_stats.h"

namespace qv::pipeline {

struct TagHash {
  std::size_t operator()(const Tag& t) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(t.Name);
    return h ^
           (std::hash<std::string_view>{}(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using TagFamilies = std::unordered_map<Tag, familyStats, TagHash>;

class TagFamilyGate {
 public:
  virtual ~TagFamilyGate() = default;
  // A tag pair was counted for an event during second `now`.
  virtual void AddTag(std::string_view name, std::string_view value, Ts now) = 0;
  // Asked at a tick while tagging is enabled and the tagged totals saw a timed event;
  // may write points of its own into `s`. True when the tag families go out this second.
  virtual bool Emit(const TagFamilies& tags, const familyStats& taggedTotals, Sample& s) = 0;
};

// The plain gate: the tag families go out whenever they are asked about.
std::unique_ptr<TagFamilyGate> NewTaggedTotalsGate();

}  // namespace qv::pipeline
