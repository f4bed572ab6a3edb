#include "tcp/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <utility>

namespace qv::tcp {

struct Workers::Core {
  struct Timer {
    WorkClock::time_point at;
    std::weak_ptr<WorkerTask> task;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WorkerTask>> ready;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  bool stopping = false;

  void wakeLocked(std::shared_ptr<WorkerTask> task) {
    if (task->running_) {
      task->wokenWhileRunning_ = true;
      return;
    }
    if (task->queued_) return;
    task->queued_ = true;
    ready.push_back(std::move(task));
    cv.notify_one();
  }

  // One live entry per task: a later time than the armed one waits for the armed entry
  // (the task then asks again), an earlier one makes the armed entry stale.
  void armLocked(const std::shared_ptr<WorkerTask>& task, WorkClock::time_point at) {
    if (task->armedAt_ && *task->armedAt_ <= at) return;
    task->armedAt_ = at;
    const bool earliest = timers.empty() || at < timers.top().at;
    timers.push({at, task});
    if (earliest) cv.notify_one();
  }

  // Moves the tasks whose time has come to the ready queue. Tasks are released by the
  // caller outside the lock: dropping the last reference to one can end its owner.
  void fireDueLocked(std::vector<std::shared_ptr<WorkerTask>>& release) {
    const auto now = WorkClock::now();
    while (!timers.empty() && timers.top().at <= now) {
      Timer t = timers.top();
      timers.pop();
      auto task = t.task.lock();
      if (!task) continue;
      if (task->armedAt_ == t.at) {
        task->armedAt_.reset();
        wakeLocked(task);
      }
      release.push_back(std::move(task));
    }
  }

  void loop() {
    std::vector<std::shared_ptr<WorkerTask>> release;
    std::unique_lock lock(mu);
    for (;;) {
      fireDueLocked(release);
      if (!release.empty()) {
        lock.unlock();
        release.clear();
        lock.lock();
        continue;
      }
      if (!ready.empty()) {
        std::shared_ptr<WorkerTask> task = std::move(ready.front());
        ready.pop_front();
        task->queued_ = false;
        task->running_ = true;
        lock.unlock();
        std::optional<WorkClock::time_point> next = task->RunSlice();
        lock.lock();
        task->running_ = false;
        if (next) armLocked(task, *next);
        if (std::exchange(task->wokenWhileRunning_, false)) wakeLocked(task);
        lock.unlock();
        task.reset();
        lock.lock();
        continue;
      }
      if (stopping) return;
      if (timers.empty()) {
        cv.wait(lock);
      } else {
        // A copy: the heap's storage may move while this worker waits.
        const WorkClock::time_point until = timers.top().at;
        cv.wait_until(lock, until);
      }
    }
  }
};

Workers::Workers(std::size_t threads) : core_(std::make_shared<Core>()) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([core = core_] { core->loop(); });
}

Workers::~Workers() {
  Stop();
}

void Workers::Stop() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A worker that drops the last reference cannot wait for itself: it ends on its own
    // once it is back in its loop (it holds the shared state).
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Workers::Wake(std::shared_ptr<WorkerTask> task) {
  std::lock_guard lock(core_->mu);
  core_->wakeLocked(std::move(task));
}

std::size_t Workers::DefaultThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace qv::tcp
