/*
 * Runs FanOut with real queues and threads to pin its delivery rules. One input is copied to
 * several outputs, the blocking ones first in the list and the lossy ones after them. A blocking
 * output gets every event in order, while a lossy one drops what doesn't fit and logs it. Closing
 * the input ends the task once the queued events are handed on.
 */
#include "pipeline/fanout.h"

#include <gtest/gtest.h>

#include "core/log.h"

using namespace qv;

namespace {
// The id doubles as a sequence number, which lets the tests check order. Accessors not overridden
// here keep the base class behaviour.
struct FakeEvent : QueryEvent {
  uint64_t id;
  std::string action = "query", database = "db", digest = "d", verb = "find";
  std::vector<Tag> tags;
  explicit FakeEvent(uint64_t i) : id(i) {}
  const std::string& Action() const override { return action; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  std::chrono::nanoseconds Duration() const override { return {}; }
  const std::string& Error() const override { return kNoText; }
  const std::string& Origin() const override { return kNoText; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<Tag>& Tags() const override { return tags; }
  std::string Text() const override { return {}; }
  const std::string& TextEmptyReason() const override { return kNoText; }
  bool TextIsEmpty() const override { return true; }
  std::chrono::system_clock::time_point Timestamp() const override { return {}; }
  const std::string& User() const override { return kNoText; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

// Writes into a vector owned by the test through a bare pointer, so the vector has to stay alive
// until another output is installed.
struct Capture : log::Output {
  std::vector<std::string>* lines;
  explicit Capture(std::vector<std::string>* l) : lines(l) {}
  Status Write(std::string_view line) override {
    lines->emplace_back(line);
    return {};
  }
};
}  // namespace

TEST(ConcurrencyFanOut, LossyOutputDropsWithoutSlowingTheBlockingOne) {
  std::vector<std::string> lines;
  log::SetLevel(log::DEBUG);
  log::UseOutput(std::make_unique<Capture>(&lines));
  auto input = std::make_shared<QueryEventChan>(16);
  // Each output holds 4 events; the last two arguments ask for one blocking and one lossy output.
  auto fan = pipeline::FanOut(input, 4, 1, 1);
  // Sends from its own thread because the queues hold far fewer than 100 events; sending them all
  // before reading could block for good.
  std::thread producer([&] {
    for (uint64_t i = 0; i < 100; ++i) input->send(std::make_shared<FakeEvent>(i));
    input->close();
  });
  // Only the metrics side is read; the sampling side stalls after 4 events.
  uint64_t next = 0;
  while (auto ev = fan.outputs[0]->recv()) EXPECT_EQ((*ev)->QueryID(), next++);
  producer.join();
  fan.task.join();
  // Done after both joins, when neither thread can log any more, and before lines goes out of
  // scope. The vector can then be read without a lock.
  log::UseOutput(nullptr);
  log::SetLevel(log::INFO);
  EXPECT_EQ(next, 100u);
  // The unread output keeps its first 4 events, and the other 96 each leave one log line.
  EXPECT_EQ(fan.outputs[1]->size(), 4u);
  size_t drops = 0;
  for (auto& l : lines) drops += l.find("Fanout did not write to channel!") != std::string::npos;
  EXPECT_EQ(drops, 96u);
}

TEST(ConcurrencyFanOut, ClosingTheInputDeliversEverythingFirst) {
  auto input = std::make_shared<QueryEventChan>(64);
  for (uint64_t i = 0; i < 50; ++i) input->send(std::make_shared<FakeEvent>(i));
  input->close();
  // All 50 events fit into outputs of 64, so the task can finish and be joined although nobody
  // reads.
  auto fan = pipeline::FanOut(input, 64, 2, 0);
  fan.task.join();
  for (auto& out : fan.outputs) {
    EXPECT_EQ(out->size(), 50u);
    EXPECT_TRUE(out->closed());
  }
}

// Events that stop coming without a close still reach every output: a run the fan-out
// is waiting to grow is handed on when its wait ends.
TEST(ConcurrencyFanOut, APartialRunIsDeliveredWithoutAClose) {
  auto input = std::make_shared<QueryEventChan>(64);
  auto fan = pipeline::FanOut(input, 64, 1, 1);
  // Three events are far below the capacity of 64 and no close follows, so neither a full queue
  // nor the end of input can push them out.
  for (uint64_t i = 0; i < 3; ++i) input->send(std::make_shared<FakeEvent>(i));
  for (auto& out : fan.outputs) {
    for (uint64_t i = 0; i < 3; ++i) {
      auto ev = out->recv();
      ASSERT_TRUE(ev);
      EXPECT_EQ((*ev)->QueryID(), i);
    }
  }
  input->close();
  fan.task.join();
}
