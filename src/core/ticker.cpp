#include "core/ticker.h"

#include <mutex>
#include <thread>

namespace qv {
namespace {

struct SubscriberImpl;

// Everything the clock task and the subscribers share, guarded by one lock. Subscribers
// keep it alive, so a subscription may safely outlive the ticker object.
struct TickerState {
  std::mutex mux;
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers;
  Signal stopCh{0};
  Signal finishCh{0};
  bool stopped = false;
  int64_t dropped = 0;

  void closeAllLocked();
  void tick(TickTime t);
  void unsubscribe(SubscriberImpl& s);
};

struct SubscriberImpl final : Subscriber {
  SubscriberImpl(std::shared_ptr<TickerState> owner, std::string name, int64_t dropped)
      : owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}

  Chan<TickTime>& C() override {
    std::lock_guard lock(owner->mux);
    started = true;
    return ch;
  }
  std::string Name() const override { return name; }
  void Unsubscribe() override { owner->unsubscribe(*this); }

  void closeLocked() {
    if (!chClosed) {
      chClosed = true;
      ch.close();
    }
  }

  std::shared_ptr<TickerState> owner;
  std::string name;
  Chan<TickTime> ch{1};
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  int64_t dropped = 0;
};

void TickerState::closeAllLocked() {
  for (auto& [name, s] : subscribers) s->closeLocked();
}

void TickerState::tick(TickTime t) {
  std::lock_guard lock(mux);
  for (auto& [name, s] : subscribers) {
    if (!s->started || s->chClosed) continue;
    TickTime old;
    if (s->ch.tryRecv(old) == RecvStatus::Ok) {
      ++s->dropped;
      ++dropped;
    }
    s->ch.trySend(t);
  }
}

void TickerState::unsubscribe(SubscriberImpl& s) {
  std::lock_guard lock(mux);
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    // Only our own entry: a newer subscription under the same name stays.
    if (auto it = subscribers.find(s.name); it != subscribers.end() && it->second.get() == &s)
      subscribers.erase(it);
  }
  s.closeLocked();
  if (stopped && subscribers.empty()) finishCh.close();
}

class TickerImpl final : public Ticker {
 public:
  TickerImpl(std::chrono::nanoseconds period, std::chrono::nanoseconds offset)
      : period_(period), offset_(offset), state_(std::make_shared<TickerState>()) {
    clock_ = std::jthread([this] { run(); });
  }

  ~TickerImpl() override {
    Stop();
    clock_.join();
    // Subscribers keep the shared state alive; dropping the map's references breaks the
    // cycle so both sides are freed once the last subscriber goes.
    std::lock_guard lock(state_->mux);
    state_->subscribers.clear();
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return add(name, false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return add(name, true);
  }

  void Stop() override {
    std::lock_guard lock(state_->mux);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stopCh.close();
    if (state_->subscribers.empty()) state_->finishCh.close();
  }

  Signal& FinishCh() override { return state_->finishCh; }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard lock(state_->mux);
    std::map<std::string, int64_t> out;
    for (auto& [name, s] : state_->subscribers) out[name] = s->dropped;
    out["ticker"] = state_->dropped;
    return out;
  }

 private:
  std::shared_ptr<Subscriber> add(const std::string& name, bool passive) {
    std::lock_guard lock(state_->mux);
    int64_t dropped = 0;
    if (auto it = state_->subscribers.find(name); it != state_->subscribers.end()) {
      SubscriberImpl& old = *it->second;
      dropped = old.dropped;
      old.closeLocked();
      // The replaced subscription leaves the map now, whatever state its queue was in,
      // so its own later Unsubscribe must not remove the new one.
      old.unsubscribed = true;
    }
    auto s = std::make_shared<SubscriberImpl>(state_, name, dropped);
    if (state_->stopped || passive) s->closeLocked();
    state_->subscribers[name] = s;
    return s;
  }

  // Sleeps until the deadline; false if the ticker was stopped meanwhile.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::monostate m;
    return state_->stopCh.recvUntil(m, deadline) == RecvStatus::Empty;
  }

  void finish() {
    std::lock_guard lock(state_->mux);
    state_->closeAllLocked();
  }

  void run() {
    using namespace std::chrono;
    if (offset_.count() >= 0) {
      int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
      int64_t period = period_.count();
      int64_t offset = offset_.count();
      int64_t r = period > 0 ? now % period : 0;
      if (r != offset) {
        int64_t sleep = r < offset ? offset - r : offset + period - r;
        if (!sleepUntil(steady_clock::now() + nanoseconds(sleep))) return finish();
      }
    }
    {
      std::lock_guard lock(state_->mux);
      if (state_->stopped) {
        state_->closeAllLocked();
        return;
      }
    }
    auto next = steady_clock::now();
    if (offset_.count() >= 0) state_->tick(system_clock::now());  // the immediate first tick
    for (;;) {
      next += period_;
      // Fallen behind by more than a period (a stalled machine): skip the missed ticks
      // instead of firing a burst, as a periodic timer does.
      for (auto now = steady_clock::now(); next + period_ <= now;) next += period_;
      if (!sleepUntil(next)) break;
      state_->tick(system_clock::now());
    }
    finish();
  }

  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds offset_;
  std::shared_ptr<TickerState> state_;
  std::jthread clock_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                  std::chrono::nanoseconds offset) {
  return std::make_unique<TickerImpl>(period, offset);
}

}  // namespace qv
