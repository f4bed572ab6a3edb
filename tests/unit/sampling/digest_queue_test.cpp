/*
 * Drives DigestQueue with a fake bulk-create call and hand-made ticks. Producers call
 * QueueQueryDigest, which remembers an id and queues its record; RunSender moves queued records
 * into a buffer and sends a batch per tick. Most tests queue first and then run the sender on the
 * test's own thread, which makes batch sizes exact. The rest cover shutdown through Close and
 * Finish, and the log lines.
 */
#include "sampling/digest_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "api/checkin.h"
#include "core/log.h"

namespace qv::sampling {
namespace {

// Stands in for the API and records each batch, refused ones included, because the call is stored
// before the failure is returned. The callback captures this, so the fake must outlive the queue,
// and fail can be switched between runs.
struct FakeApi {
  std::vector<std::vector<api::Query>> calls;
  bool fail = false;
  DigestQueue::BulkCreateFn fn() {
    return [this](const std::vector<api::Query>& q) -> qv::Result<api::Response> {
      calls.push_back(q);
      if (fail) return Err("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
      return api::Response{200, "200 OK"};
    };
  }
};

std::string digestOf(uint64_t id) {
  return "db.c" + std::to_string(id) + ".find()";
}

// Runs the sender for `n` ticks.
void ticks(DigestQueue& q, int n) {
  // The channel has room for all n ticks, so sending does not block although nobody receives yet.
  // Closing it lets RunSender return once the ticks are used up.
  Chan<TickTime> t(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) t.send(TickTime{});
  t.close();
  q.RunSender(t);
}

TEST(DigestQueue, SameDigestQueuedOnceAndIneligibleOnesNever) {
  FakeApi api;
  DigestQueue q(500, 20000, 0, api.fn());
  EXPECT_EQ(q.QueueQueryDigest(7, 0, "", digestOf(7), {}), kQueueQueued);
  EXPECT_EQ(q.QueueQueryDigest(7, 0, "", digestOf(7), {}), kQueueKnown);
  EXPECT_TRUE(q.Touch(7));
  EXPECT_FALSE(q.Touch(8));
  // An id of 0 or an empty digest text is answered like a known one, so callers need no extra
  // case, and neither reaches the API.
  EXPECT_EQ(q.QueueQueryDigest(0, 0, "", "x", {}), kQueueKnown);
  EXPECT_EQ(q.QueueQueryDigest(9, 0, "", "", {}), kQueueKnown);
  ticks(q, 1);
  ASSERT_EQ(api.calls.size(), 1u);
  ASSERT_EQ(api.calls[0].size(), 1u);
  EXPECT_EQ(api.calls[0][0].Id, 7u);
  EXPECT_EQ(api.calls[0][0].Digest, digestOf(7));
}

TEST(DigestQueue, FullQueueDiscardsAndForgets) {
  FakeApi api;
  DigestQueue q(500, 20000, 0, api.fn());
  int queued = 0, discarded = 0;
  // Nothing drains the queue during the loop, so the first 500 ids fill it and the last 100 are
  // turned away.
  for (uint64_t id = 1; id <= 600; ++id) {
    int st = q.QueueQueryDigest(id, 0, "", digestOf(id), {});
    queued += st == kQueueQueued;
    discarded += st == kQueueFull;
  }
  EXPECT_EQ(queued, 500);
  EXPECT_EQ(discarded, 100);
  // A discarded digest was not remembered: after the sender made room it is queued.
  ticks(q, 1);
  EXPECT_EQ(q.QueueQueryDigest(600, 0, "", digestOf(600), {}), kQueueQueued);
}

TEST(DigestQueue, BatchGrowsAfterThreeFullBatchesWithBacklog) {
  FakeApi api;
  DigestQueue q(1000, 20000, 0, api.fn());
  for (uint64_t id = 1; id <= 1000; ++id) q.QueueQueryDigest(id, 0, "", digestOf(id), {});
  // Three batches of 64 leave 1000 - 192 = 808 records waiting, so the fourth doubles to 128.
  ticks(q, 4);
  ASSERT_EQ(api.calls.size(), 4u);
  EXPECT_EQ(api.calls[0].size(), 64u);
  EXPECT_EQ(api.calls[2].size(), 64u);
  EXPECT_EQ(api.calls[3].size(), 128u);
  EXPECT_EQ(q.BatchSize(), 128u);
}

TEST(DigestQueue, FailedFlushKeepsSmallBufferForgetsLargeOne) {
  // The two sizes lie on either side of the limit up to which unsent records are kept after a
  // failure. In both cases the batch size drops from 64 to 32.
  for (int buffered : {200, 300}) {
    FakeApi api;
    api.fail = true;
    DigestQueue q(500, 20000, 0, api.fn());
    for (uint64_t id = 1; id <= static_cast<uint64_t>(buffered); ++id)
      q.QueueQueryDigest(id, 0, "", digestOf(id), {});
    ticks(q, 1);
    EXPECT_EQ(q.BatchSize(), 32u);
    if (buffered == 200) {
      EXPECT_EQ(q.Buffered(), 200u);
      EXPECT_EQ(q.Known(), 200u);
      // The kept records go out first once the API answers again.
      api.fail = false;
      ticks(q, 1);
      EXPECT_EQ(api.calls.back().front().Id, 1u);
      EXPECT_EQ(api.calls.back().size(), 32u);
    } else {
      EXPECT_EQ(q.Buffered(), 0u);
      EXPECT_EQ(q.Known(), 0u);
      // Dropped records are also forgotten as known ids, otherwise these digests could never be
      // sent again.
      EXPECT_EQ(q.QueueQueryDigest(1, 0, "", digestOf(1), {}), kQueueQueued);
    }
  }
}

TEST(DigestQueue, ClosedQueueFlushesEverythingAndQuits) {
  FakeApi api;
  bool quit = false;
  DigestQueue q(500, 20000, 2, api.fn(), [&] { quit = true; });
  for (uint64_t id = 1; id <= 100; ++id) q.QueueQueryDigest(id, 0, "", digestOf(id), {});
  // Closed before the sender starts, with 100 records waiting. They go out in a single call, above
  // the usual batch of 64, and the quit callback runs.
  q.Close();
  Chan<TickTime> t(2);
  // The tick channel is never closed here, so it is the closed queue that ends RunSender.
  t.send(TickTime{});
  t.send(TickTime{});
  q.RunSender(t);
  EXPECT_TRUE(quit);
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(api.calls[0].size(), 100u);
  // Obfuscation 2 (checksum) sends ids without digest texts.
  EXPECT_TRUE(api.calls[0][0].Digest.empty());
  EXPECT_EQ(checkin::Snapshot().Tasks.empty(), false);
}

TEST(DigestQueue, FinishSendsEverythingQueuedBeforeTheSenderEnds) {
  FakeApi api;
  DigestQueue q(100, 20000, 0, api.fn());
  for (uint64_t id = 1; id <= 100; ++id) q.QueueQueryDigest(id, 0, "", digestOf(id), {});
  Chan<TickTime> t(1);  // no tick ever comes
  std::thread sender([&] { q.RunSender(t); });
  // Without ticks, this call alone has to make the sender send everything and stop. The calls are
  // read after the join, so the two threads do not touch them at once.
  q.Finish();
  sender.join();
  std::size_t sent = 0;
  for (auto& c : api.calls) sent += c.size();
  EXPECT_EQ(sent, 100u);
  // A failing service ends the final round after its first refused batch.
  FakeApi down;
  down.fail = true;
  DigestQueue q2(500, 20000, 0, down.fn());
  for (uint64_t id = 1; id <= 300; ++id) q2.QueueQueryDigest(id, 0, "", digestOf(id), {});
  Chan<TickTime> t2(1);
  std::thread sender2([&] { q2.RunSender(t2); });
  q2.Finish();
  // With 300 records waiting, a single recorded call shows that the final round does not go on
  // retrying against a failing service.
  sender2.join();
  EXPECT_EQ(down.calls.size(), 1u);
}

TEST(DigestQueue, ZeroCapacityIsAFault) {
  auto sub = std::shared_ptr<Subscriber>();
  EXPECT_THROW(NewDigestQueue(500, 0, 0, nullptr, sub), std::invalid_argument);
}

// Captures the log lines written during its life.
struct LogCapture {
  struct Out : log::Output {
    std::vector<std::string>* lines;
    Status Write(std::string_view l) override {
      lines->emplace_back(l);
      return {};
    }
  };
  std::vector<std::string> lines;
  // Members are initialised before the constructor body runs, so this holds the earlier level for
  // the destructor to restore.
  int level = log::GetLevel();
  LogCapture(int lvl) {
    auto o = std::make_unique<Out>();
    o->lines = &lines;
    log::UseOutput(std::move(o));
    log::SetLevel(lvl);
  }
  ~LogCapture() {
    // The output writes through a pointer to lines, so it has to be detached before that member is
    // destroyed.
    log::UseOutput(nullptr);
    log::SetLevel(level);
  }
  bool Has(std::string_view s) const {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

TEST(DigestQueue, DebugLogShowsSixIdsAndTheRest) {
  LogCapture cap(log::DEBUG);
  FakeApi api;
  DigestQueue q(500, 20000, 0, api.fn());
  for (uint64_t id = 1; id <= 8; ++id) q.QueueQueryDigest(id, 0, "", digestOf(id), {});
  ticks(q, 1);
  EXPECT_TRUE(
      cap.Has("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 "
              "0000000000000004 0000000000000005 0000000000000006 ...(2 more)]"));
  EXPECT_TRUE(cap.Has("Sent 8 Digests to the API without error"));
  api.fail = true;
  // A new id is needed, since 1 to 8 are known by now and would not be queued again.
  q.QueueQueryDigest(99, 0, "", digestOf(99), {});
  ticks(q, 1);
  EXPECT_TRUE(cap.Has("error sending 1 digests to the API: HTTP Status Code: 503"));
}

}  // namespace
}  // namespace qv::sampling
