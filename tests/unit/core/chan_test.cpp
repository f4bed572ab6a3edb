#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using qv::Chan;
using qv::RecvStatus;
using qv::Select;

TEST(Chan, BufferedValuesSurviveCloseAndThenEndTheStream) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_FALSE(ch.trySend(4)) << "full channel must refuse an offer";
  EXPECT_TRUE(ch.close());
  EXPECT_FALSE(ch.close()) << "second close reports it did nothing";
  EXPECT_FALSE(ch.send(5));
  EXPECT_FALSE(ch.trySend(5));
  EXPECT_EQ(ch.recv(), 1);
  int v = 0;
  EXPECT_EQ(ch.tryRecv(v), RecvStatus::Ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.tryRecv(v), RecvStatus::Closed);
}

TEST(Chan, TryRecvOnOpenEmptyChannelSaysEmpty) {
  Chan<std::string> ch(1);
  std::string s;
  EXPECT_EQ(ch.tryRecv(s), RecvStatus::Empty);
  EXPECT_EQ(ch.recvFor(s, 5ms), RecvStatus::Empty);
}

TEST(Chan, SignalWithoutSlotsOnlyCloses) {
  qv::Signal sig(0);
  EXPECT_FALSE(sig.trySend({}));
  std::monostate m;
  EXPECT_EQ(sig.tryRecv(m), RecvStatus::Empty);
  sig.close();
  EXPECT_EQ(sig.tryRecv(m), RecvStatus::Closed);
  sig.waitClosed();  // returns at once
}

TEST(Chan, RingWrapsAroundKeepingOrder) {
  Chan<int> ch(2);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ch.trySend(i));
    ASSERT_EQ(ch.recv(), i);
  }
}

// A capacity taken from configuration costs nothing until values arrive: a queue of 2^40
// slots is made and used like any other.
TEST(Chan, CapacityIsNotAllocatedUpFront) {
  Chan<int> ch(std::size_t{1} << 40);
  EXPECT_EQ(ch.capacity(), std::size_t{1} << 40);
  ASSERT_TRUE(ch.trySend(7));
  EXPECT_EQ(ch.recv(), 7);
}

// Growing the ring while it wraps keeps the values in order, up to the full capacity.
TEST(Chan, GrowingRingKeepsOrderUpToCapacity) {
  Chan<int> ch(100);
  int next = 0;
  int expect = 0;
  // Start with the head inside the ring, so the first growth happens while it wraps.
  for (; next < 10; ++next) ASSERT_TRUE(ch.trySend(next));
  for (; expect < 5; ++expect) ASSERT_EQ(ch.recv(), expect);
  for (int round = 0; round < 5; ++round) {
    while (ch.trySend(next)) ++next;
    ASSERT_EQ(ch.size(), 100u);
    for (int i = 0; i < 37; ++i) ASSERT_EQ(ch.recv(), expect++);
  }
  ch.close();
  while (auto v = ch.recv()) ASSERT_EQ(*v, expect++);
  EXPECT_EQ(expect, next);
}

TEST(Select, PollFiresOnlyReadyCasesAndSeesClose) {
  Chan<int> a(1), b(1);
  int got = -1;
  bool bClosed = false;
  Select sel;
  sel.recv(a, [&](std::optional<int> v) { got = v.value_or(-2); });
  sel.recv(b, [&](std::optional<int> v) { bClosed = !v; });
  EXPECT_FALSE(sel.poll());
  a.trySend(7);
  EXPECT_TRUE(sel.poll());
  EXPECT_EQ(got, 7);
  b.close();
  EXPECT_TRUE(sel.poll());
  EXPECT_TRUE(bClosed);
}

TEST(Select, ChoosesAtRandomAmongReadyChannels) {
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.trySend(i);
    b.trySend(i);
  }
  int fromA = 0, fromB = 0;
  Select sel;
  sel.recv(a, [&](auto) { ++fromA; });
  sel.recv(b, [&](auto) { ++fromB; });
  for (int i = 0; i < 1000; ++i) sel.wait();
  // Both must be served; a fixed preference would starve one of them.
  EXPECT_GT(fromA, 300);
  EXPECT_GT(fromB, 300);
}

TEST(Select, SendCaseReportsClosedChannel) {
  Chan<int> out(1);
  out.trySend(1);
  std::optional<bool> result;
  Select sel;
  sel.send(out, 2, [&](bool sent) { result = sent; });
  EXPECT_FALSE(sel.waitFor(1ms)) << "full channel: the send must wait";
  out.close();
  EXPECT_TRUE(sel.waitFor(1s));
  EXPECT_EQ(result, false);
}

TEST(Select, WaitForTimesOut) {
  Chan<int> a(1);
  Select sel;
  sel.recv(a, [](auto) { FAIL(); });
  EXPECT_FALSE(sel.waitFor(10ms));
}

// Runs keep the rules of single values: order, capacity, what a full channel leaves out,
// and buffered values surviving a close.
TEST(Chan, RunsKeepOrderCapacityAndClose) {
  Chan<int> ch(4);
  std::vector<int> in{1, 2, 3};
  EXPECT_EQ(ch.trySendBatch(in), 3u);
  EXPECT_TRUE(in.empty());
  in = {4, 5, 6};
  EXPECT_EQ(ch.trySendBatch(in), 1u) << "only the free room is taken";
  std::vector<int> out;
  EXPECT_EQ(ch.tryRecvBatch(out, 3), RecvStatus::Ok);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  in = {7, 8};
  EXPECT_EQ(ch.sendBatch(in), 2u);
  ch.close();
  in = {9};
  EXPECT_EQ(ch.sendBatch(in), 0u) << "nothing goes into a closed channel";
  EXPECT_EQ(ch.trySendBatch(in), 0u);
  out.clear();
  EXPECT_EQ(ch.recvBatch(out, 10, 1h), RecvStatus::Ok) << "a closed channel ends the linger";
  EXPECT_EQ(out, (std::vector<int>{4, 7, 8}));
  EXPECT_EQ(ch.recvBatch(out, 10), RecvStatus::Closed);
  EXPECT_EQ(ch.tryRecvBatch(out, 10), RecvStatus::Closed);
  Chan<int> open(2);
  EXPECT_EQ(open.tryRecvBatch(out, 10), RecvStatus::Empty);
}

TEST(Select, SeesARunSentIntoAWatchedChannel) {
  Chan<int> ch(8);
  std::vector<int> got;
  Select sel;
  sel.recv(ch, [&](std::optional<int> v) { got.push_back(*v); });
  EXPECT_FALSE(sel.poll());
  std::vector<int> in{1, 2};
  ch.sendBatch(in);
  EXPECT_TRUE(sel.poll());
  EXPECT_TRUE(sel.poll());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A lingering receiver gets every value in order, whether the producer sends one by one
// or in runs, and whether the run fills up or the linger runs out.
TEST(ConcurrencyChan, LingeringReceiverGetsEverythingInOrder) {
  constexpr int kValues = 20000;
  for (bool runs : {false, true}) {
    Chan<int> ch(64);
    std::jthread producer([&] {
      std::vector<int> run;
      for (int i = 0; i < kValues; ++i) {
        if (!runs) {
          ASSERT_TRUE(ch.send(i));
          continue;
        }
        run.push_back(i);
        if (run.size() == 7 || i + 1 == kValues) ch.sendBatch(run);
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // short runs too
      }
      ch.close();
    });
    std::vector<int> got;
    while (ch.recvBatch(got, 32, 1ms) == RecvStatus::Ok) {
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(kValues)) << "runs=" << runs;
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
  }
}

// A receiver lingering for a long run still gets a short one without a close: the run is
// complete when it reaches the receiver's size, and a value left alone is handed over
// when the linger ends.
TEST(ConcurrencyChan, ShortRunIsHandedOverWhenTheLingerEnds) {
  Chan<int> ch(16);
  std::jthread consumer([&] {
    std::vector<int> got;
    while (got.size() < 3) ASSERT_EQ(ch.recvBatch(got, 8, 5ms), RecvStatus::Ok);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  });
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.send(i));
  consumer.join();
}

TEST(ConcurrencyChan, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4, kEach = 5000;
  Chan<int> ch(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send(p * kEach + i));
    });
  }
  std::jthread closer([&] {
    for (auto& t : producers) t.join();
    ch.close();
  });
  std::set<int> seen;
  while (auto v = ch.recv()) seen.insert(*v);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
}

TEST(ConcurrencyChan, SelectWakesOnSendFromAnotherThreadAndOnClose) {
  Chan<int> data(1);
  qv::Signal stop(0);
  std::atomic<int> sum{0};
  std::jthread consumer([&] {
    bool done = false;
    Select sel;
    sel.recv(data, [&](std::optional<int> v) {
      if (v) sum += *v;
    });
    sel.recv(stop, [&](auto) { done = true; });
    while (!done) sel.wait();
  });
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(data.send(i));
  // Let the consumer drain before the stop signal races with the last value.
  while (data.size() > 0) std::this_thread::sleep_for(1ms);
  stop.close();
  consumer.join();
  EXPECT_EQ(sum.load(), 5050);
}

// A Select made for one value and gone right after it may still be notified by a sender
// that saw it waiting: the sender's wake-up happens after it lets go of the channel, and
// the Select must outlive it (the sanitizer builds see a use after its end).
TEST(ConcurrencyChan, SelectGoneAfterItsValueOutlivesTheSendersWakeUp) {
  constexpr int kValues = 20000;
  Chan<int> data(1);
  std::jthread producer([&] {
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(data.send(i));
  });
  for (int i = 0; i < kValues; ++i) {
    std::optional<int> got;
    Select sel;
    sel.recv(data, [&](std::optional<int> v) { got = v; });
    sel.wait();
    ASSERT_EQ(got, i);
  }
}

TEST(ConcurrencyChan, BlockedSenderIsReleasedByClose) {
  Chan<int> ch(1);
  ch.trySend(1);
  std::atomic<bool> result{true};
  std::jthread sender([&] { result = ch.send(2); });
  std::this_thread::sleep_for(10ms);
  ch.close();
  sender.join();
  EXPECT_FALSE(result.load());
}
