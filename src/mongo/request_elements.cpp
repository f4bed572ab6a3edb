#include "mongo/request_elements.h"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mongo/digest_query.h"
#include "mongo/wire_validators.h"

namespace qv::mongo {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Elements read by name: the decoder takes the first "$db" and any "maxAwaitTimeMS";
// the extractors take the last of these.
constexpr std::array<std::string_view, 5> kLastNamed = {"user", "cursors", "mechanism", "payload",
                                                        "speculativeAuthenticate"};
// Elements whose value a sample text replaces by "xxx" (for the commands that carry
// credentials in them): what they hold never reaches the text.
constexpr std::array<std::string_view, 3> kSecretNames = {"payload", "speculativeAuthenticate",
                                                          "pwd"};

bool oneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Kinds whose value can hold a double.
bool mayHoldDouble(std::uint8_t kind) {
  return kind == 0x01 || kind == 0x03 || kind == 0x04 || kind == 0x0F;
}

// The element a sorting digest shows for one name digest: the smallest name, and of
// equal names the first.
struct Rep {
  std::string_view name;
  std::size_t index = 0;
  auto operator<=>(const Rep&) const = default;
};

// Picks the elements to build while the elements go by once.
class Selector {
 public:
  explicit Selector(const ElementBounds& b) : b_(b) {}

  void see(std::size_t i, const bson::RawDocElem& e) {
    ++count_;
    if (!nonFinite_ && !oneOf(e.Name, kSecretNames) && mayHoldDouble(e.Value.Kind))
      nonFinite_ = bson::HasNonFinite(e.Value);
    if (e.Name == "$db" && !db_) db_ = i;
    if (e.Name == "maxAwaitTimeMS" && !maxAwait_) maxAwait_ = i;
    if (e.Name == "collection" && e.Value.Kind == 0x02 && !collection_) collection_ = i;
    for (std::size_t k = 0; k < kLastNamed.size(); ++k) {
      if (e.Name == kLastNamed[k]) last_[k] = i;
    }
    if (IsStrippedName(e.Name, digest_)) return;
    if (shown_ < b_.Digest) {
      ++shown_;
      picked_.push_back(i);
    }
    const bool comment = digest_ == "comment" || digest_ == "$comment";
    if (comment) {
      if (comments_ < b_.Digest) {
        ++comments_;
        picked_.push_back(i);
      }
      // Tags come from every comment element a sorting digest shows, however long.
      Rep& r = digest_ == "comment" ? commentRep_[0] : commentRep_[1];
      if (r.name.data() == nullptr || e.Name < r.name) r = {e.Name, i};
    }
    represent(e.Name, i);
  }

  // The indexes to build, in the order they get the nested budget: the elements looked
  // up by name and those a sorting digest shows first, then those shown in document
  // order, then the rest of the leading run. Each index appears once.
  std::array<std::vector<std::size_t>, 3> picks() {
    std::vector<std::size_t> lookups;
    for (const auto& [rep, digest] : order_) lookups.push_back(rep.index);
    for (const Rep& r : commentRep_) {
      if (r.name.data() != nullptr) lookups.push_back(r.index);
    }
    for (auto named : {db_, maxAwait_, collection_}) {
      if (named) lookups.push_back(*named);
    }
    for (auto named : last_) {
      if (named) lookups.push_back(*named);
    }
    std::vector<std::size_t> prefix(std::min(b_.Prefix, count_));
    std::iota(prefix.begin(), prefix.end(), std::size_t{0});
    std::array<std::vector<std::size_t>, 3> rounds{std::move(lookups), std::move(picked_),
                                                   std::move(prefix)};
    std::vector<std::size_t> taken;
    for (auto& round : rounds) {
      std::sort(round.begin(), round.end());
      round.erase(std::unique(round.begin(), round.end()), round.end());
      std::erase_if(
          round, [&](std::size_t i) { return std::binary_search(taken.begin(), taken.end(), i); });
      taken.insert(taken.end(), round.begin(), round.end());
      std::sort(taken.begin(), taken.end());
    }
    return rounds;
  }

  std::size_t count() const { return count_; }
  // Whether a value the text shows is a double the text form cannot show.
  bool nonFinite() const { return nonFinite_; }

 private:
  // Keeps the b_.Digest name digests with the smallest names. Since a digest's smallest
  // name only ever gets smaller, one that had to go can never be among the smallest again
  // with a name seen before.
  void represent(std::string_view name, std::size_t i) {
    if (b_.Digest == 0) return;
    if (auto it = byDigest_.find(digest_); it != byDigest_.end()) {
      if (name >= it->second.name) return;
      order_.erase(it->second);
      it->second = {name, i};
      order_.emplace(it->second, digest_);
      return;
    }
    if (byDigest_.size() >= b_.Digest) {
      auto largest = std::prev(order_.end());
      if (name >= largest->first.name) return;
      byDigest_.erase(largest->second);
      order_.erase(largest);
    }
    const Rep r{name, i};
    byDigest_.emplace(digest_, r);
    order_.emplace(r, digest_);
  }

  const ElementBounds& b_;
  std::size_t count_ = 0;
  std::size_t shown_ = 0;
  std::size_t comments_ = 0;
  std::string digest_;
  std::vector<std::size_t> picked_;
  std::map<std::string, Rep, std::less<>> byDigest_;
  std::map<Rep, std::string> order_;
  std::array<Rep, 2> commentRep_{};
  std::optional<std::size_t> db_, maxAwait_, collection_;
  bool nonFinite_ = false;
  std::array<std::optional<std::size_t>, kLastNamed.size()> last_{};
};

}  // namespace

bson::Budget ElementBounds::NestedBudget() const {
  bson::Budget b;
  b.PerContainer = PerContainer;
  b.Elements = Elements;
  b.Bytes = Bytes;
  return b;
}

ElementBounds BoundsFor(std::size_t digestLength, std::size_t textLength) {
  // Each element shown adds at least 6 bytes to a text ({"":0} and a comma), each
  // argument at least 3 to a digest (", " and a name or ":?"), each array item 2 to
  // either; the margins keep the elements needed to go past the cut.
  const std::size_t longest = std::max(digestLength, textLength);
  ElementBounds b;
  b.Prefix = textLength / 6 + 2;
  b.Digest = digestLength / 2 + 2;
  b.PerContainer = longest / 2 + 2;
  b.Elements = 16 * b.PerContainer;
  b.Bytes = 64 * longest;
  return b;
}

ElementBounds CurrentBounds() {
  const std::int64_t sample = std::max<std::int64_t>(MaxImportantSampleLength(), 0);
  // One byte more than is ever kept, so that a cut text is still seen to be too long.
  return BoundsFor(MaxDigestLength(), static_cast<std::size_t>(sample) + 1);
}

bson::D GatherElements(std::span<const Bytes> runs, const ElementBounds& bounds) {
  bson::D out;
  GatherElements(runs, bounds, out);
  return out;
}

bool FitsWhole(std::size_t bytes, const ElementBounds& bounds) {
  // An element takes at least 2 bytes, a string byte at least 1.
  return bytes / 2 <= std::min({bounds.Prefix, bounds.Digest, bounds.PerContainer}) &&
         bytes < bounds.Bytes;
}

bool BuildWhole(std::span<const Bytes> runs, const ElementBounds& bounds, bson::D& out) {
  std::size_t total = 0;
  for (Bytes run : runs) total += run.size();
  if (!FitsWhole(total, bounds)) return false;
  // The elements already in `out` are written over, keeping their storage.
  bson::Budget budget = bounds.NestedBudget();
  std::size_t count = 0;
  for (Bytes run : runs) {
    while (run.size() >= 5) {
      auto size = bson::UnmarshalInto(run, out, count, budget);
      if (!size) return false;
      run = run.subspan(*size);
    }
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(count), out.end());
  return true;
}

void GatherElements(std::span<const Bytes> runs, const ElementBounds& bounds, bson::D& out) {
  // A request too small to reach any bound is built whole in one pass: every element
  // would be picked and no budget could run out, so the choice below would only cost
  // allocations. Most requests are this small. Its documents were checked, so they build.
  if (BuildWhole(runs, bounds, out)) return;

  Selector sel(bounds);
  ForEachRunElement(runs, [&](std::size_t i, const bson::RawDocElem& e) { sel.see(i, e); });
  auto rounds = sel.picks();

  // The picked elements in order, as views of the message.
  std::vector<std::size_t> all;
  for (const auto& round : rounds) all.insert(all.end(), round.begin(), round.end());
  std::sort(all.begin(), all.end());
  std::vector<bson::RawDocElem> raws(all.size());
  ForEachRunElement(runs, [&](std::size_t i, const bson::RawDocElem& e) {
    auto it = std::lower_bound(all.begin(), all.end(), i);
    if (it != all.end() && *it == i) raws[static_cast<std::size_t>(it - all.begin())] = e;
  });

  // What the digest and the lookups need gets the nested element budget first. Only the
  // rest of the leading run, which serves the sample text alone, is held to the byte
  // budget: the text needs no more than its own length.
  std::vector<bson::DocElem> built(all.size());
  bson::Budget budget = bounds.NestedBudget();
  const std::size_t textBytes = budget.Bytes;
  budget.Bytes = bson::Budget::kUnbounded;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    if (r + 1 == rounds.size()) budget.Bytes = textBytes;
    for (std::size_t i : rounds[r]) {
      const std::size_t at =
          static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), i) - all.begin());
      built[at].Name = std::string(raws[at].Name);
      // Every document was checked, so the value decodes.
      (void)bson::Unmarshal(raws[at].Value, built[at].Value, budget, bson::Nesting::Ordered);
    }
  }

  // The first element not picked ends the leading run. Where anything was left out, at
  // any depth, the marker also tells whether the whole text could have been rendered: a
  // text rendered from the kept part stops at the first omission and cannot see that.
  std::size_t gap = 0;
  while (gap < all.size() && all[gap] == gap) ++gap;
  const bool leftOut = gap < sel.count() || budget.Omitted > 0;
  const bson::DocElem marker{{}, bson::Omitted{sel.count() - all.size(), sel.nonFinite()}};
  out.clear();
  out.reserve(all.size() + 1);
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k == gap && leftOut) out.push_back(marker);
    out.push_back(std::move(built[k]));
  }
  if (gap == all.size() && leftOut) out.push_back(marker);
}

}  // namespace qv::mongo
