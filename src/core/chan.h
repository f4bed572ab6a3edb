// Chan<T>: the one queue type every task communicates through.
//
// A fixed-capacity FIFO, set at creation, that can be closed. Senders either wait for room
// (send) or give up at once (trySend); receivers either wait (recv) or look once (tryRecv).
// A receive on a closed channel still returns what is buffered, then reports the end.
// A channel of capacity 0 carries no values: it is a signal that only closes.
// Select waits on several channels at once and picks at random among those ready, so no
// input can starve another.
// Values can also move in runs (sendBatch, trySendBatch, recvBatch, tryRecvBatch): the same
// capacity, order and close rules as one by one, with one wake-up of the other side per run.
// A busy producer and a consumer that keeps up with it would otherwise meet at every value,
// each meeting a futex wake and two context switches.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

// Wakes one Select waiting on several channels.
class ChanWaiter {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    cv_.notify_one();
  }
  // Waits until notified or until the deadline; returns false on time-out.
  template <typename Deadline>
  bool wait(const Deadline* deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, [&] { return signaled_; })) return false;
    } else {
      cv_.wait(lock, [&] { return signaled_; });
    }
    signaled_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// The Selects a channel change must wake, gathered while the channel's lock is held and
// woken once it is released. Woken under the lock, a Select's thread would run at once,
// try that same lock and sleep again on it until the sender lets go: two more context
// switches per hand-off. The waiters are shared, so one that stops waiting meanwhile
// stays valid until it has been notified.
class chanWakes {
 public:
  chanWakes() = default;
  chanWakes(const chanWakes&) = delete;
  chanWakes& operator=(const chanWakes&) = delete;
  ~chanWakes() { fire(); }

  void add(const std::vector<std::shared_ptr<ChanWaiter>>& waiters) {
    for (const auto& w : waiters) {
      if (inline_ < few_.size()) {
        few_[inline_++] = w;
      } else {
        more_.push_back(w);
      }
    }
  }
  // Notifies what was gathered; call it with no channel lock held.
  void fire() {
    for (std::size_t i = 0; i < inline_; ++i) {
      few_[i]->notify();
      few_[i].reset();
    }
    inline_ = 0;
    for (auto& w : more_) w->notify();
    more_.clear();
  }

 private:
  // A channel has one waiting Select most of the time; more only wait on shared signals.
  std::array<std::shared_ptr<ChanWaiter>, 2> few_;
  std::size_t inline_ = 0;
  std::vector<std::shared_ptr<ChanWaiter>> more_;
};

// What Select needs of a channel, independent of its element type.
class ChanBase {
 public:
  virtual ~ChanBase() = default;

 protected:
  friend class Select;
  void addWaiter(std::shared_ptr<ChanWaiter> w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(w));
  }
  void removeWaiter(const ChanWaiter* w) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [w](const auto& p) { return p.get() == w; });
  }
  // Called with mu_ held after any change that may make an operation possible; the
  // waiters are woken when `wakes` fires, after mu_ is released.
  void wakeWaitersLocked(chanWakes& wakes) { wakes.add(waiters_); }

  std::mutex mu_;
  std::vector<std::shared_ptr<ChanWaiter>> waiters_;
};

enum class RecvStatus { Ok, Empty, Closed };

template <typename T>
class Chan : public ChanBase {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t capacity() const { return capacity_; }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return count_;
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closes the channel; buffered values stay readable. Returns true for the call that
  // actually closed it, so "close exactly once" needs no extra flag at the caller.
  bool close() {
    chanWakes wakes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      wakeWaitersLocked(wakes);
    }
    wakes.fire();
    notEmpty_.notify_all();
    notFull_.notify_all();
    lingerCv_.notify_all();
    return true;
  }

  // Waits for room. Returns false (and drops the value) if the channel is or becomes closed.
  bool send(T value) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || count_ < capacity_; });
    if (closed_) return false;
    pushLocked(std::move(value), wakes);
    const bool fill = lingerFilledLocked();
    lock.unlock();
    wakes.fire();
    notifyReceivers(fill);
    return true;
  }

  // Offers without waiting: false when full or closed.
  bool trySend(T value) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (closed_ || count_ >= capacity_) return false;
    pushLocked(std::move(value), wakes);
    const bool fill = lingerFilledLocked();
    lock.unlock();
    wakes.fire();
    notifyReceivers(fill);
    return true;
  }

  // send for every value of `values` in order, waiting for room as often as needed; stops
  // at a close. Returns how many went in; `values` is left empty either way.
  std::size_t sendBatch(std::vector<T>& values) {
    std::size_t sent = 0;
    chanWakes wakes;
    std::unique_lock lock(mu_);
    while (sent < values.size()) {
      notFull_.wait(lock, [&] { return closed_ || count_ < capacity_; });
      if (closed_) break;
      const std::size_t n = pushRunLocked(values, sent, wakes);
      sent += n;
      const bool fill = lingerFilledLocked();
      lock.unlock();
      wakes.fire();
      notifyReceivers(fill, n);
      lock.lock();
    }
    values.clear();
    return sent;
  }

  // trySend for every value of `values` in order: the first ones up to the free room go in,
  // the rest are left out as a full channel leaves them out. Returns how many went in;
  // `values` is left empty.
  std::size_t trySendBatch(std::vector<T>& values) {
    std::size_t sent = 0;
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (!closed_ && count_ < capacity_) sent = pushRunLocked(values, 0, wakes);
    const bool fill = lingerFilledLocked();
    lock.unlock();
    wakes.fire();
    values.clear();
    if (sent) notifyReceivers(fill, sent);
    return sent;
  }

  // Waits for a value; nullopt once the channel is closed and empty.
  std::optional<T> recv() {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || count_ > 0; });
    if (count_ == 0) return std::nullopt;
    T v = popLocked(wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_one();
    return v;
  }

  // Like recv, but gives up at the deadline (returns Empty then).
  template <typename Clock, typename Dur>
  RecvStatus recvUntil(T& out, const std::chrono::time_point<Clock, Dur>& deadline) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return closed_ || count_ > 0; }))
      return RecvStatus::Empty;
    if (count_ == 0) return RecvStatus::Closed;
    out = popLocked(wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_one();
    return RecvStatus::Ok;
  }

  template <typename Rep, typename Period>
  RecvStatus recvFor(T& out, const std::chrono::duration<Rep, Period>& timeout) {
    return recvUntil(out, std::chrono::steady_clock::now() + timeout);
  }

  // Waits for a value like recv, then appends up to `max` buffered values to `out`.
  // With a `linger`, a run shorter than `max` waits up to that long for more before it is
  // taken (a close ends the wait at once); meanwhile producers do not wake the receiver for
  // each value, only when the run is complete. An empty channel is lingered on the same
  // way before the receiver sleeps until a first value: under a steady stream the next run
  // fills meanwhile, and its producer wakes the receiver once for the whole run rather
  // than once for its first value and again when it is complete. No value waits longer
  // than the linger either way. Closed once the channel is closed and drained.
  RecvStatus recvBatch(std::vector<T>& out, std::size_t max,
                       std::chrono::nanoseconds linger = std::chrono::nanoseconds(0)) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    const std::size_t fill = std::min(max, capacity_);
    const bool lingers = linger.count() > 0;
    if (lingers) lingerLocked(lock, fill, linger);
    if (count_ == 0) {
      notEmpty_.wait(lock, [&] { return closed_ || count_ > 0; });
      if (count_ == 0) return RecvStatus::Closed;
      if (lingers) lingerLocked(lock, fill, linger);
    }
    popRunLocked(out, max, wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_all();
    return RecvStatus::Ok;
  }

  // Looks once: appends up to `max` buffered values to `out`; Ok if it took any, Empty
  // while open, Closed once closed and drained.
  RecvStatus tryRecvBatch(std::vector<T>& out, std::size_t max) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (count_ == 0) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    popRunLocked(out, max, wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_all();
    return RecvStatus::Ok;
  }

  // Looks once: Ok with a value, Empty while open, Closed once closed and drained.
  RecvStatus tryRecv(T& out) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (count_ == 0) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = popLocked(wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_one();
    return RecvStatus::Ok;
  }

  // Blocks until the channel is closed and drained, discarding values (for signals,
  // and for draining a queue nobody consumes).
  void waitClosed() {
    while (recv()) {
    }
  }

 private:
  friend class Select;

  // The ring position `offset` places after the head. It wraps by a comparison, not a
  // division: head_ and the offsets asked for stay below the ring's size, and every value
  // passes through here twice (placed, then dropped from the front).
  std::size_t slotLocked(std::size_t offset) const {
    const std::size_t i = head_ + offset;
    return i < ring_.size() ? i : i - ring_.size();
  }
  void placeLocked(T&& value) {
    if (count_ == ring_.size()) growLocked();
    ring_[slotLocked(count_)].emplace(std::move(value));
    ++count_;
  }
  // The front value stays in its slot for the caller to move from, then is dropped.
  T& frontLocked() { return *ring_[head_]; }
  void dropFrontLocked() {
    ring_[head_].reset();
    head_ = slotLocked(1);
    --count_;
  }
  T takeLocked() {
    T v = std::move(frontLocked());
    dropFrontLocked();
    return v;
  }
  void pushLocked(T&& value, chanWakes& wakes) {
    placeLocked(std::move(value));
    wakeWaitersLocked(wakes);
  }
  T popLocked(chanWakes& wakes) {
    T v = takeLocked();
    wakeWaitersLocked(wakes);
    return v;
  }
  // Moves values[from...] in while there is room, waking a Select once; returns how many.
  std::size_t pushRunLocked(std::vector<T>& values, std::size_t from, chanWakes& wakes) {
    std::size_t n = 0;
    for (; from + n < values.size() && count_ < capacity_; ++n)
      placeLocked(std::move(values[from + n]));
    if (n) wakeWaitersLocked(wakes);
    return n;
  }
  void popRunLocked(std::vector<T>& out, std::size_t max, chanWakes& wakes) {
    const std::size_t n = std::min(max, count_);
    for (std::size_t i = 0; i < n; ++i) {
      // Moved straight from its slot into the run, with no value in between.
      out.push_back(std::move(frontLocked()));
      dropFrontLocked();
    }
    if (n) wakeWaitersLocked(wakes);
  }
  // Waits up to `linger` for `fill` values, unless they are there or the channel is closed.
  void lingerLocked(std::unique_lock<std::mutex>& lock, std::size_t fill,
                    std::chrono::nanoseconds linger) {
    if (closed_ || count_ >= fill) return;
    ++lingering_;
    lingerFill_ = fill;
    lingerCv_.wait_for(lock, linger, [&] { return closed_ || count_ >= fill; });
    --lingering_;
  }
  // Whether a lingering batch receiver has its run complete (or more) now.
  bool lingerFilledLocked() const { return lingering_ > 0 && count_ >= lingerFill_; }
  // Wakes receivers after values went in: plain waiters always, a lingering batch receiver
  // only once its run is complete.
  void notifyReceivers(bool lingerFilled, std::size_t values = 1) {
    if (values > 1) {
      notEmpty_.notify_all();
    } else {
      notEmpty_.notify_one();
    }
    if (lingerFilled) lingerCv_.notify_all();
  }

  // The ring grows (doubling, up to the capacity) as values arrive rather than taking the
  // whole capacity at creation: a queue sized from configuration costs what it holds, and
  // a queue that has reached its working size never allocates again.
  void growLocked() {
    std::size_t size = std::min(capacity_, std::max<std::size_t>(16, ring_.size() * 2));
    std::vector<std::optional<T>> grown(size);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[slotLocked(i)]);
    ring_ = std::move(grown);
    head_ = 0;
  }

  // Select's non-blocking attempts; the callback runs after the lock is released.
  // Returns true if the case fired.
  bool selectRecv(const std::function<void(std::optional<T>)>& fn) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (count_ == 0 && !closed_) return false;
    std::optional<T> v;
    if (count_ > 0) v = popLocked(wakes);
    lock.unlock();
    wakes.fire();
    notFull_.notify_one();
    fn(std::move(v));
    return true;
  }
  bool selectSend(std::optional<T>& value, const std::function<void(bool)>& fn) {
    chanWakes wakes;
    std::unique_lock lock(mu_);
    if (!closed_ && count_ >= capacity_) return false;
    bool sent = !closed_;
    if (sent) pushLocked(std::move(*value), wakes);
    const bool fill = lingerFilledLocked();
    lock.unlock();
    wakes.fire();
    if (sent) notifyReceivers(fill);
    fn(sent);
    return true;
  }

  std::size_t capacity_;
  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // Batch receivers waiting for their run to fill, and the run they wait for.
  std::condition_variable lingerCv_;
  std::size_t lingering_ = 0;
  std::size_t lingerFill_ = 0;
};

// A signal: a channel without slots that only closes.
using Signal = Chan<std::monostate>;

// Takes and drops everything from a queue nobody else consumes, so its producers never
// block; once it is closed and empty, closes `done` (when given).
template <typename T>
std::thread DrainInBackground(std::shared_ptr<Chan<T>> ch, std::shared_ptr<Signal> done = nullptr) {
  return std::thread([ch = std::move(ch), done = std::move(done)] {
    ch->waitClosed();
    if (done) done->close();
  });
}

// Waits on several channel operations and runs the one that becomes possible first,
// choosing at random among those possible at the same moment:
//
//   Select sel;
//   sel.recv(ticks, [&](std::optional<Time> t) { ... });   // nullopt: ticks closed
//   sel.recv(stop, [&](auto) { done = true; });
//   sel.wait();
//
// A receive case fires with a value, or with nullopt once its channel is closed and
// drained. A send case fires with true when the value went in, false when the channel
// was closed. A Select can be waited on more than once.
class Select {
 public:
  Select() = default;
  // A copy would share the waiter of the original, and one of two threads waiting on it
  // could take the other's wake-up.
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  Select(Select&&) = default;
  Select& operator=(Select&&) = default;

  template <typename T, typename F>
  Select& recv(Chan<T>& ch, F&& fn) {
    std::function<void(std::optional<T>)> cb(std::forward<F>(fn));
    cases_.push_back({&ch, [&ch, cb = std::move(cb)] { return ch.selectRecv(cb); }});
    return *this;
  }

  template <typename T, typename F>
  Select& send(Chan<T>& ch, T value, F&& fn) {
    auto holder = std::make_shared<std::optional<T>>(std::move(value));
    std::function<void(bool)> cb(std::forward<F>(fn));
    cases_.push_back(
        {&ch, [&ch, holder, cb = std::move(cb)] { return ch.selectSend(*holder, cb); }});
    return *this;
  }

  // Waits until one case fires.
  void wait() { run(static_cast<const std::chrono::steady_clock::time_point*>(nullptr)); }

  // Waits until one case fires or the time-out passes; false on time-out.
  template <typename Rep, typename Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return run(&deadline);
  }

  // Fires a case that is possible right now, if any ("default" branch): false if none.
  bool poll() { return tryAll(); }

 private:
  struct Case {
    ChanBase* ch;
    std::function<bool()> attempt;
  };

  bool tryAll() {
    order_.resize(cases_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::shuffle(order_.begin(), order_.end(), rng);
    for (std::size_t i : order_) {
      if (cases_[i].attempt()) return true;
    }
    return false;
  }

  bool run(const std::chrono::steady_clock::time_point* deadline) {
    if (tryAll()) return true;
    // Made once per Select and shared with the channels while it waits: a sender may
    // still be about to notify it after this wait has ended. A notification left over
    // from an earlier wait only costs one more look at the cases.
    if (!waiter_) waiter_ = std::make_shared<ChanWaiter>();
    for (auto& c : cases_) c.ch->addWaiter(waiter_);
    bool fired = false;
    for (;;) {
      // Checking after registering closes the gap where a change could slip by unseen.
      if (tryAll()) {
        fired = true;
        break;
      }
      if (!waiter_->wait(deadline)) break;
    }
    for (auto& c : cases_) c.ch->removeWaiter(waiter_.get());
    return fired;
  }

  std::vector<Case> cases_;
  std::shared_ptr<ChanWaiter> waiter_;
  std::vector<std::size_t> order_;
};

}  // namespace qv
