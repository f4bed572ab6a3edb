#include "agent/limits.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "core/strconv.h"
#include "sampling/sketch.h"

namespace qv::agent {

uint64_t SketchMaxSlots() {
  static const uint64_t max = [] {
    // Row sizes grow with the slots asked for, so the sizes that work are one range.
    uint64_t lo = 1, hi = sampling::kSketchPrimeLimit;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      try {
        (void)sampling::SketchRowSizes(mid);
        lo = mid;
      } catch (const std::length_error&) {
        hi = mid - 1;
      }
    }
    return lo;
  }();
  return max;
}

namespace {

// The tag-rate detector's sketch has max(max-sample-slots, floor(2 x rate x 60)) slots.
constexpr double kTagRateSlotsPerRate = 120;

// Ranges are generous: they exclude what cannot work (zero, negative, a value that does
// not fit the type it is used as) and what no host could hold, not unusual tuning.
constexpr std::array kLimits{
    OptionLimit{"max-conn", &Settings::MaxConn, 1, 10'000'000},
    OptionLimit{"capture-buflen", &Settings::CaptureBuflen, 1, int64_t{1} << 30},
    OptionLimit{"capture-snaplen", &Settings::CaptureSnaplen, 1, 262'144},
    OptionLimit{"stream-length-limit", &Settings::StreamLengthLimit, 1, 100'000},
    OptionLimit{"max-query-slots", &Settings::MaxQuerySlots, 1, 10'000'000},
    OptionLimit{"max-sample-slots", &Settings::MaxSampleSlots, 1, 0},
    OptionLimit{"max-tag-slots", &Settings::MaxTagSlots, 1, 0},
    // 0 turns the limit off.
    OptionLimit{"sample-rate-limit", &Settings::SampleRateLimit, 0, 0},
    OptionLimit{"digest-queue-size", &Settings::DigestQueueSize, 1, 1'000'000},
    // 0 keeps its documented meaning (the default buffer of 4096 bytes).
    OptionLimit{"query-log-buffer-size", &Settings::QueryLogBufferSize, 0, int64_t{64} << 20},
    // Megabytes; multiplied by a million when the log file is opened.
    OptionLimit{"log-max-size", &Settings::LogMaxSize, 0, 1'000'000},
    OptionLimit{"log-max-backups", &Settings::LogMaxBackups, 0, 100'000},
};

// Rows whose maximum is 0 above take the sketch's maximum, known only at run time.
std::array<OptionLimit, kLimits.size()> resolvedLimits() {
  auto out = kLimits;
  for (auto& l : out)
    if (l.max == 0) l.max = static_cast<int64_t>(SketchMaxSlots());
  return out;
}

std::array<FloatOptionLimit, 1> resolvedFloatLimits() {
  return {FloatOptionLimit{"max-avg-digest-rate", &Settings::MaxAvgDigestRate, 0,
                           std::floor(static_cast<double>(SketchMaxSlots()) / kTagRateSlotsPerRate)}};
}

Status checkFloat(std::string_view option, double value, double min, double max,
                  std::string_view source) {
  if (value >= min && value <= max) return {};  // false for NaN
  return Err(fmt::format("invalid value {} for {} (from {}): the accepted range is {} to {}",
                         strconv::FormatFloat(value), option, source.empty() ? "default" : source,
                         strconv::FormatFloat(min), strconv::FormatFloat(max)));
}

}  // namespace

std::span<const OptionLimit> OptionLimits() {
  static const auto limits = resolvedLimits();
  return limits;
}

std::span<const FloatOptionLimit> FloatOptionLimits() {
  static const auto limits = resolvedFloatLimits();
  return limits;
}

Status CheckLimit(std::string_view option, int64_t value, int64_t min, int64_t max,
                  std::string_view source) {
  if (value >= min && value <= max) return {};
  return Err(fmt::format("invalid value {} for {} (from {}): the accepted range is {} to {}", value,
                         option, source.empty() ? "default" : source, min, max));
}

Status CheckOptionValue(std::string_view option, int64_t value, std::string_view source) {
  for (const OptionLimit& l : OptionLimits())
    if (l.option == option) return CheckLimit(option, value, l.min, l.max, source);
  return {};
}

Status CheckOptionLimit(const Settings& s, std::string_view option, std::string_view source) {
  for (const OptionLimit& l : OptionLimits())
    if (l.option == option) return CheckLimit(option, s.*l.field, l.min, l.max, source);
  for (const FloatOptionLimit& l : FloatOptionLimits())
    if (l.option == option) return checkFloat(option, s.*l.field, l.min, l.max, source);
  return {};
}

Status CheckLimits(const Settings& s, const config::Config& cfg,
                   std::span<const OptionLimit> limits) {
  for (const OptionLimit& l : limits)
    if (auto st = CheckLimit(l.option, s.*l.field, l.min, l.max, cfg.SourceOf(l.option)); !st)
      return st;
  for (const FloatOptionLimit& l : FloatOptionLimits())
    if (auto st = checkFloat(l.option, s.*l.field, l.min, l.max, cfg.SourceOf(l.option)); !st)
      return st;
  return {};
}

}  // namespace qv::agent
