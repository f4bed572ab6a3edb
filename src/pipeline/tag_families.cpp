/*
 * Supplies a stateless gate that ignores the counted tag pairs, adds no points and lets the tag
 * families out whenever asked.
 */
#include "pipeline/tag_families.h"

namespace qv::pipeline {

namespace {
class taggedTotalsGate : public TagFamilyGate {
 public:
  void AddTag(std::string_view, std::string_view, Ts) override {}
  bool Emit(const TagFamilies&, const familyStats&, Sample&) override { return true; }
};
}  // namespace

std::unique_ptr<TagFamilyGate> NewTaggedTotalsGate() {
  return std::make_unique<taggedTotalsGate>();
}

}  // namespace qv::pipeline
