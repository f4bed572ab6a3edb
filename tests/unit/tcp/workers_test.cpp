/*
 * Exercises the worker pool with tasks whose turns are lambdas, checking timer order, the folding
 * of repeated wakes and the pool's end on its own thread. A turn returns either the time of its
 * next turn or nothing, in which case the task rests until it is woken. Promises hold a turn at a
 * known point where the order of events matters; elsewhere the tests poll with a time limit.
 */
#include "tcp/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using namespace qv::tcp;

namespace {

// A task whose turns are a script: each turn calls `turn` with the turn's number.
class ScriptedTask : public WorkerTask {
 public:
  using Turn = std::function<std::optional<WorkClock::time_point>(int)>;
  explicit ScriptedTask(Turn t) : turn_(std::move(t)) {}
  // The count rises before the turn body runs, so turn numbers start at 0 and `turns` includes a
  // turn still in progress.
  std::optional<WorkClock::time_point> RunSlice() override { return turn_(turns++); }
  std::atomic<int> turns{0};

 private:
  Turn turn_;
};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

}  // namespace

TEST(ConcurrencyWorkers, TimersFireAtTheirTimeInDeadlineOrder) {
  Workers w(2);
  std::mutex mu;
  std::vector<int> order;
  const auto start = WorkClock::now();
  std::vector<std::shared_ptr<ScriptedTask>> tasks;
  // The delays are out of order so that running tasks in wake order would give 60, 20, 40 and
  // fail.
  for (int delayMs : {60, 20, 40}) {
    tasks.push_back(std::make_shared<ScriptedTask>([&, delayMs](int turn) {
      const auto due = start + std::chrono::milliseconds(delayMs);
      // Turn 0 only books the deadline; turn 1 records the delay.
      if (turn == 0) return std::optional(due);
      EXPECT_GE(WorkClock::now(), due) << "ran before its time";
      std::lock_guard l(mu);
      order.push_back(delayMs);
      return std::optional<WorkClock::time_point>();
    }));
    w.Wake(tasks.back());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 3;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
}

// Wakes that come while a task runs give it exactly one more turn.
TEST(ConcurrencyWorkers, WakesWhileRunningFoldIntoOneMoreTurn) {
  Workers w(2);
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  auto task = std::make_shared<ScriptedTask>([&](int turn) -> std::optional<WorkClock::time_point> {
    if (turn == 0) {
      entered.set_value();
      releaseFuture.wait();
    }
    return std::nullopt;
  });
  w.Wake(task);
  // Waiting here ensures that all five wakes land while turn 0 is blocked; without folding the
  // total would be 6 turns, not 2.
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) w.Wake(task);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return task->turns.load() >= 2; }));
  // The pause gives a surplus turn time to show up before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(task->turns.load(), 2);
}

TEST(ConcurrencyWorkers, LastReferenceDroppedByATaskEndsThePoolSafely) {
  auto w = std::make_shared<Workers>(2);
  std::atomic<bool> done{false};
  std::promise<void> dropped;
  auto droppedFuture = dropped.get_future().share();
  std::shared_ptr<Workers> held = w;
  auto task = std::make_shared<ScriptedTask>([&](int) -> std::optional<WorkClock::time_point> {
    droppedFuture.wait();
    held.reset();  // the pool's last reference goes on one of its own workers
    done = true;
    return std::nullopt;
  });
  w->Wake(task);
  w.reset();
  // Released only after `w` is reset, so `held` is the last reference when the task drops it.
  // `done` is set only if the pool's destructor returns on that worker.
  dropped.set_value();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}
