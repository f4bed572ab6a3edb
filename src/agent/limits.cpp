#include "agent/limits.h"

#include <fmt/format.h>

#include <array>

namespace qv::agent {

namespace {

// Ranges are generous: they exclude what cannot work (zero, negative, a value that does
// not fit the type it is used as) and what no host could hold, not unusual tuning.
constexpr std::array kLimits{
    OptionLimit{"max-conn", &Settings::MaxConn, 1, 10'000'000},
    OptionLimit{"capture-buflen", &Settings::CaptureBuflen, 1, int64_t{1} << 30},
    OptionLimit{"capture-snaplen", &Settings::CaptureSnaplen, 1, 262'144},
    OptionLimit{"stream-length-limit", &Settings::StreamLengthLimit, 1, 100'000},
    OptionLimit{"max-query-slots", &Settings::MaxQuerySlots, 1, 10'000'000},
    OptionLimit{"max-sample-slots", &Settings::MaxSampleSlots, 1, 10'000'000},
    OptionLimit{"max-tag-slots", &Settings::MaxTagSlots, 1, 100'000'000},
    OptionLimit{"digest-queue-size", &Settings::DigestQueueSize, 1, 1'000'000},
    // 0 keeps its documented meaning (the default buffer of 4096 bytes).
    OptionLimit{"query-log-buffer-size", &Settings::QueryLogBufferSize, 0, int64_t{64} << 20},
    // Megabytes; multiplied by a million when the log file is opened.
    OptionLimit{"log-max-size", &Settings::LogMaxSize, 0, 1'000'000},
    OptionLimit{"log-max-backups", &Settings::LogMaxBackups, 0, 100'000},
};

}  // namespace

std::span<const OptionLimit> OptionLimits() {
  return kLimits;
}

Status CheckLimit(std::string_view option, int64_t value, int64_t min, int64_t max,
                  std::string_view source) {
  if (value >= min && value <= max) return {};
  return Err(fmt::format("invalid value {} for {} (from {}): the accepted range is {} to {}", value,
                         option, source.empty() ? "default" : source, min, max));
}

Status CheckOptionValue(std::string_view option, int64_t value, std::string_view source) {
  for (const OptionLimit& l : kLimits)
    if (l.option == option) return CheckLimit(option, value, l.min, l.max, source);
  return {};
}

Status CheckLimits(const Settings& s, const config::Config& cfg,
                   std::span<const OptionLimit> limits) {
  for (const OptionLimit& l : limits)
    if (auto st = CheckLimit(l.option, s.*l.field, l.min, l.max, cfg.SourceOf(l.option)); !st)
      return st;
  return {};
}

}  // namespace qv::agent
