// The shared ticker: one clock that paces every periodic task on the same whole-second
// boundaries.
//
// Each named subscriber gets the time of every tick through its own one-slot queue. A
// subscriber that has not taken the previous tick loses it (counted as dropped) and finds
// only the newest; the clock never waits for anyone. Stop ends every subscriber's stream,
// and the finish signal closes once the ticker is stopped and the last subscription is gone,
// which is how the shutdown knows every periodic task has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"

namespace qv {

using TickTime = std::chrono::system_clock::time_point;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started (only started subscribers receive ticks) and returns
  // its queue, which is closed when the ticks end.
  virtual Chan<TickTime>& C() = 0;
  virtual std::string Name() const = 0;
  // Removes the subscription; calling it again does nothing more.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // A passive subscription: its queue is closed at once and it never receives a tick, but
  // it holds back the finish signal until it is removed.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual Signal& FinishCh() = 0;
  // Dropped ticks per current subscription, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
};

// Starts a ticker and its clock task. With a non-negative offset the first tick comes at
// the next instant t where t mod period == offset mod period (period 1 s, offset 1 s: the
// next whole second), then every period.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period, std::chrono::nanoseconds offset);

}  // namespace qv
