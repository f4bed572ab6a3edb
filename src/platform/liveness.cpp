/*
 * Keeps the time of the last mark in one process-wide slot behind a mutex, so marking and asking
 * may happen on different threads.
 */
#include "platform/liveness.h"

#include <mutex>
#include <optional>

namespace qv::dbstatus {

namespace {
struct checkpoint {
  std::mutex mu;
  std::optional<Clock::time_point> last;
};

checkpoint& state() {
  static checkpoint c;
  return c;
}
}  // namespace

void SetCheckPointAt(Clock::time_point t) {
  auto& c = state();
  std::lock_guard lock(c.mu);
  c.last = t;
}

bool IsAliveAt(Clock::time_point now) {
  auto& c = state();
  std::lock_guard lock(c.mu);
  // The bound is strict: after a mark at 100 s, 114 s is alive and 115 s is not.
  return c.last && now - *c.last < kLivenessWindow;
}

void SetCheckPoint() {
  SetCheckPointAt(Clock::now());
}

bool IsAlive() {
  return IsAliveAt(Clock::now());
}

}  // namespace qv::dbstatus
