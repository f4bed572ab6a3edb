#include "pipeline/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qv::quantile {

namespace {
// Buffer and summary capacity a stream keeps across resets; anything above is returned.
constexpr std::size_t kKeptCapacity = 32;

void clearKeepingLittle(std::vector<Sample>& v) {
  if (v.capacity() > kKeptCapacity) {
    std::vector<Sample>().swap(v);
  } else {
    v.clear();
  }
}
}  // namespace

Stream Stream::NewTargeted(std::initializer_list<double> targets, double epsilon) {
  if (targets.size() > kMaxTargets) throw std::invalid_argument("too many quantile targets");
  Stream s;
  for (double q : targets) s.targets_[s.ntargets_++] = q;
  s.epsilon_ = epsilon;
  return s;
}

double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < ntargets_; ++i) {
    const double q = targets_[i];
    const double f = q * n_ <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double value) {
  b_.push_back(Sample{value, 1, 0});
  sorted_ = false;
  if (b_.size() >= kBufferCapacity) flush();
}

void Stream::maybeSort() {
  if (sorted_) return;
  sorted_ = true;
  std::sort(b_.begin(), b_.end(),
            [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
}

// Every merge is followed by a compression, including the one a query does for the
// values still buffered: freshly merged low-rank entries carry a rank error large
// enough to end a query's walk early until compression folds them into their
// neighbours.
void Stream::flush() {
  maybeSort();
  merge();
  b_.clear();
  compress();
}

void Stream::merge() {
  // r is the rank of the insertion point. It counts the entries merged so far as well:
  // leaving them out understates the ranks of later entries, and their allowed rank
  // error then grows so large that a query stops far below the targeted quantile.
  double r = 0;
  std::size_t i = 0;
  for (const Sample& s : b_) {
    while (i < l_.size() && l_[i].Value <= s.Value) {
      r += l_[i].Width;
      ++i;
    }
    if (i == l_.size()) {
      l_.push_back(Sample{s.Value, s.Width, 0});
    } else {
      l_.insert(l_.begin() + static_cast<std::ptrdiff_t>(i),
                Sample{s.Value, s.Width, std::floor(invariant(r)) - 1});
    }
    ++i;
    n_ += s.Width;
    r += s.Width;
  }
}

void Stream::compress() {
  if (l_.size() < 2) return;
  // Walks from the top down, folding an entry into the one above it while the bound
  // allows. The survivors are packed towards the end and the freed front cut off at
  // the end, which keeps the walk linear.
  std::size_t xi = l_.size() - 1;
  Sample x = l_[xi];
  double r = n_ - 1 - x.Width;
  for (std::size_t i = l_.size() - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
    } else {
      x = c;
      --xi;
      l_[xi] = c;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(xi));
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    maybeSort();
    auto k = static_cast<std::size_t>(std::floor(static_cast<double>(b_.size()) * q));
    std::size_t idx = k > 0 ? k - 1 : 0;
    idx = std::min(idx, b_.size() - 1);
    return b_[idx].Value;
  }
  flush();
  const double rank = std::ceil(q * n_);
  const double t = rank + std::ceil(invariant(rank) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (std::size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  clearKeepingLittle(l_);
  clearKeepingLittle(b_);
  n_ = 0;
  sorted_ = true;
}

}  // namespace qv::quantile
