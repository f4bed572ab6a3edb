/*
 * Checks a ticker that hands ticks to named subscribers and shuts down in order. Delivery to a
 * subscription begins once its C() is called; a reader that lags gets the newest tick, and the
 * lost ones are counted under its name. Stop() closes the queues, but the finish channel closes
 * only after the remaining subscriptions, passive ones included, are removed.
 */
#include "core/ticker.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using qv::NewTicker;
using qv::RecvStatus;
using qv::TickTime;

namespace {
// A fast ticker without alignment: ticks every 10 ms, no immediate first tick.
std::unique_ptr<qv::Ticker> fastTicker() {
  return NewTicker(10ms, -1ns);
}

bool finished(qv::Ticker& t) {
  std::monostate m;
  return t.FinishCh().tryRecv(m) == RecvStatus::Closed;
}
}  // namespace

TEST(ConcurrencyTicker, FirstTickComesOnTheNextWholeSecond) {
  auto t = NewTicker(1s, 1s);
  auto sub = t->Subscribe("aligned");
  auto tick = sub->C().recv();
  ASSERT_TRUE(tick.has_value());
  // The remainder is the time past the last whole second. A tick 4 ms late gives 4 ms; one just
  // before the second gives about 999 ms and fails too.
  auto frac = tick->time_since_epoch() % 1s;
  EXPECT_LT(frac, 300ms) << "tick should land just after a whole second";
  sub->Unsubscribe();
}

TEST(ConcurrencyTicker, SlowReaderLosesOldTicksAndGetsTheNewest) {
  auto t = fastTicker();
  auto sub = t->Subscribe("slow");
  auto& ch = sub->C();
  ASSERT_TRUE(ch.recv().has_value());
  // 80 ms plus 25 ms without reading covers about ten ticks of 10 ms; asking for only three drops
  // leaves room for a slow machine.
  std::this_thread::sleep_for(80ms);
  TickTime before = std::chrono::system_clock::now();
  std::this_thread::sleep_for(25ms);
  auto tick = ch.recv();
  ASSERT_TRUE(tick.has_value());
  EXPECT_GE(*tick, before - 1ms) << "an old tick was kept instead of the newest";
  auto dropped = t->DroppedDetails();
  EXPECT_GE(dropped["slow"], 3);
  // With a single subscriber the total under "ticker" equals that subscriber's count. Both come
  // from one snapshot, because the ticker is still running.
  EXPECT_EQ(dropped["ticker"], dropped["slow"]);
  sub->Unsubscribe();
}

TEST(ConcurrencyTicker, SubscriberThatNeverAsksForItsQueueGetsNothing) {
  auto t = fastTicker();
  auto idle = t->Subscribe("idle");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t->DroppedDetails()["idle"], 0);
  t->Stop();
  TickTime tick;
  // C() starts delivery, so Stop() has to come first. An empty and a closed queue are both
  // acceptable here.
  EXPECT_NE(idle->C().tryRecv(tick), RecvStatus::Ok) << "no tick was delivered before C()";
  idle->Unsubscribe();
}

TEST(ConcurrencyTicker, ResubscribingClosesTheOldQueueAndKeepsTheDroppedCount) {
  auto t = fastTicker();
  auto first = t->Subscribe("task");
  first->C();
  std::this_thread::sleep_for(60ms);
  int64_t dropped = t->DroppedDetails()["task"];
  ASSERT_GT(dropped, 0);
  auto second = t->Subscribe("task");
  first->C().waitClosed();  // the old stream ends
  // The old queue may have dropped more ticks after the count was read, so the new count can be
  // higher.
  EXPECT_GE(t->DroppedDetails()["task"], dropped);
  // The replaced subscription's removal must not remove the new one.
  first->Unsubscribe();
  EXPECT_EQ(t->DroppedDetails().count("task"), 1u);
  EXPECT_TRUE(second->C().recv().has_value());
  second->Unsubscribe();
}

TEST(ConcurrencyTicker, ReplacedPassiveSubscriptionDoesNotRemoveItsSuccessor) {
  auto t = fastTicker();
  auto passive = t->DrySubscribe("sniffer");
  auto active = t->Subscribe("sniffer");
  // Both subscriptions share one name, so removal has to go by identity and not by name.
  passive->Unsubscribe();
  t->Stop();
  EXPECT_FALSE(finished(*t)) << "the active subscription still holds the finish signal";
  active->Unsubscribe();
  EXPECT_TRUE(finished(*t));
}

TEST(ConcurrencyTicker, StopWithoutSubscribersFinishesAtOnce) {
  auto t = fastTicker();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(finished(*t));
}

TEST(ConcurrencyTicker, FinishWaitsForEverySubscriptionIncludingPassive) {
  auto t = fastTicker();
  auto a = t->Subscribe("a");
  auto dry = t->DrySubscribe("dry");
  TickTime tick;
  EXPECT_EQ(dry->C().tryRecv(tick), RecvStatus::Closed) << "passive queue closes at once";
  a->C();
  t->Stop();
  a->C().waitClosed();  // stopping ends every stream
  // Stopped subscriptions stay listed until they unsubscribe.
  auto details = t->DroppedDetails();
  EXPECT_EQ(details.size(), 3u);  // a, dry, ticker
  EXPECT_TRUE(details.count("ticker"));
  a->Unsubscribe();
  EXPECT_FALSE(finished(*t));
  dry->Unsubscribe();
  EXPECT_TRUE(finished(*t));
  // Subscribing after Stop gives a closed queue, so the task returns at once.
  auto late = t->Subscribe("late");
  EXPECT_EQ(late->C().tryRecv(tick), RecvStatus::Closed);
}

TEST(ConcurrencyTicker, SubscriptionMayOutliveTheTicker) {
  std::shared_ptr<qv::Subscriber> sub;
  {
    auto t = fastTicker();
    sub = t->Subscribe("survivor");
    sub->C();
  }
  // Destroying the ticker must close the queue, or this would block forever. Unsubscribe() then
  // has to work without the ticker.
  sub->C().waitClosed();
  sub->Unsubscribe();
}
