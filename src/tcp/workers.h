// A small fixed pool of threads that runs the tasks of asynchronous connections.
//
// A task runs when it is woken (new input in its queue) or when the time it asked for has
// come (its flush timer), on one worker at a time, so a task needs no lock of its own. The
// timers of every task live in one deadline heap that the idle workers wait on: thousands
// of connections cost thousands of small objects, not thousands of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qv::tcp {

using WorkClock = std::chrono::steady_clock;

class Workers;

class WorkerTask {
 public:
  virtual ~WorkerTask() = default;

  // Does what is due and returns the time it wants to run again if nothing wakes it first
  // (nothing: only when woken). Never runs on two workers at once; must not throw.
  virtual std::optional<WorkClock::time_point> RunSlice() = 0;

 private:
  friend class Workers;
  // Scheduling state, guarded by the workers' lock.
  bool queued_ = false;
  bool running_ = false;
  bool wokenWhileRunning_ = false;
  // The time of the task's live timer entry, if it has one; older entries are stale.
  std::optional<WorkClock::time_point> armedAt_;
};

class Workers {
 public:
  // Starts `threads` workers (at least one).
  explicit Workers(std::size_t threads);
  // Runs what is already queued, then stops the workers. Tasks only waiting for a timer
  // are not run. May be called from a worker (the last reference dropped by a task).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs what is already queued, then stops the workers and waits for them (all but the
  // calling thread, when that is a worker). Once it returns no worker touches anything a
  // task led to, so the owner can let the process end. Later calls do nothing.
  void Stop();

  // Runs the task soon; wakes before it runs fold into one run.
  void Wake(std::shared_ptr<WorkerTask> task);

  std::size_t ThreadCount() const { return threads_.size(); }

  // The pool size used for connections: the cores, within 1 to 4.
  static std::size_t DefaultThreads();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::tcp
