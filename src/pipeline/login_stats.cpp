/*
 * Counts login events from a process-wide queue and writes the counts at each tick. The queue is
 * created by whoever asks first, producer or statistics task, and a mutex guards the shared
 * pointer to it. The counts belong to the task alone and restart after each write.
 */
#include "pipeline/login_stats.h"

#include <mutex>

#include "pipeline/stats_tick.h"

namespace qv::pipeline {

namespace {
struct loginQueue {
  std::mutex mu;
  std::shared_ptr<LoginEventChan> ch;
};

// A function-local static is built on first use, and C++ makes that safe across threads.
loginQueue& globalLoginQueue() {
  static loginQueue q;
  return q;
}

void releaseLoginQueue(const std::shared_ptr<LoginEventChan>& ch) {
  auto& q = globalLoginQueue();
  std::lock_guard lock(q.mu);
  // The comparison leaves a newer queue in place if one has already replaced the caller's.
  if (q.ch == ch) q.ch.reset();
}
}  // namespace

std::shared_ptr<LoginEventChan> LoginEventQueue() {
  auto& q = globalLoginQueue();
  std::lock_guard lock(q.mu);
  if (!q.ch) q.ch = std::make_shared<LoginEventChan>(kLoginEventQueueCapacity);
  return q.ch;
}

void LoginCounters::Add(uint8_t ev) {
  if (ev == kLoginBlocked) {
    ++Blocked;
  } else if (ev == kLoginFailure) {
    ++Failure;
  } else {
    ++Other;
  }
}

// Zeros are written too: three blocked logins in one second read 3, and a quiet next second reads
// 0.
void LoginCounters::WriteAndReset(Sample& s) {
  s.Set("host.auth.blocked.tput", static_cast<double>(Blocked), kTypeGauge);
  s.Set("host.auth.failure.tput", static_cast<double>(Failure), kTypeGauge);
  s.Set("host.auth.other.tput", static_cast<double>(Other), kTypeGauge);
  *this = LoginCounters{};
}

void SampleLoginFailureEvents(Chan<TickTime>& ticks, Chan<Sample>& out, uint64_t hostID,
                              bool dryRun, Signal* done) {
  // This reference keeps the queue alive for the whole run, even after the process-wide one is
  // dropped.
  const std::shared_ptr<LoginEventChan> events = LoginEventQueue();
  LoginCounters counters;
  bool ticksClosed = false;
  bool eventsClosed = false;
  Select sel;
  sel.recv(ticks, [&](std::optional<TickTime> t) {
    if (!t) {
      ticksClosed = true;
      return;
    }
    Sample s = NewTickSample(hostID, *t);
    counters.WriteAndReset(s);
    DeliverSample(out, std::move(s), dryRun);
  });
  sel.recv(*events, [&](std::optional<uint8_t> ev) {
    if (!ev) {
      eventsClosed = true;
      return;
    }
    counters.Add(*ev);
  });
  while (!ticksClosed && !eventsClosed) sel.wait();
  if (eventsClosed) {
    // Letting go comes before the signal, so a waiter that then asks for the queue gets a new one,
    // not the closed one. When only the ticks closed, the queue stays for later users.
    releaseLoginQueue(events);
    if (done) done->close();
  }
}

}  // namespace qv::pipeline
