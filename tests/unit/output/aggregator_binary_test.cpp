#include <gtest/gtest.h>

#include <thread>

#include "aggregator_test_support.h"
#include "output/binary_decoder.h"
#include "output/binary_sender.h"

namespace {

using namespace qv::aggregator;
using namespace std::chrono_literals;
using qv::aggregator::testing::LogCapture;
using qv::aggregator::testing::Receiver;
using qv::aggregator::testing::RecordingClient;
using qv::aggregator::testing::RunSender;

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

constexpr uint32_t kT = 0x6553F100;  // 2023-11-14

qv::Sample workedExample() {
  qv::Sample s{.Host = 7, .Timestamp = {kT}};
  s.Set("host.totals.queries.tput", 3, 'c');
  return s;
}

// The datagram of the worked example, field by field.
const std::string kWorkedExampleHex =
    "0064"              // total length 100
    "0002"              // two records
    "0000000000000007"  // host 7
    "6553f100"          // time stamp
    "3ff0000000000000"  // 1.0: the sender's own count of the sample's points
    "63"
    "28"  // 'c', 40 bytes of name
    + hex("agents.qv_docdb_query.metrics_sent.count") +
    "4008000000000000"  // 3.0
    "63"
    "18"  // 'c', 24 bytes of name
    + hex("host.totals.queries.tput");

// Runs the binary sender over `client` with the given samples (closing the queue at
// once, so everything leaves in the final flush) and returns the log.
std::vector<std::string> runGob(Client& client, std::vector<qv::Sample> samples,
                                std::string agentName = "qv-docdb-query") {
  return RunSender(
      [&](qv::Chan<qv::Sample>& q, qv::Chan<int>* done) {
        sendGobsToAggregatorPacket(client, q, done, agentName);
      },
      std::move(samples));
}

TEST(BinarySender, WorkedExampleOverRealSockets) {
  struct Case {
    const char* name;
    std::unique_ptr<Receiver> (*make)();
  };
  const Case cases[] = {{"udp", &Receiver::Udp}, {"unix", &Receiver::Unix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rx = c.make();
    auto client = NewClient("auto", rx->Address());
    ASSERT_TRUE(client) << client.error();
    auto logs = runGob(**client, {workedExample(), qv::Sample{.Host = 7, .Timestamp = {kT}}});
    auto got = rx->Drain();
    ASSERT_EQ(got.size(), 1u) << "the sample without points sends nothing";
    EXPECT_EQ(hex(got[0]), kWorkedExampleHex);
    EXPECT_NE(logs.back().find("sendGobsToAggregatorPacket(" + (*client)->Addr() +
                               ") (exiting): cntMetrics=2  cntBytes=100  cntWrites=1  "
                               "cntWriteErrors=0 (last error: <nil>)"),
              std::string::npos)
        << logs.back();
  }
}

TEST(BinaryEncoding, FillsDatagramsUpToTheBufferAndNoFurther) {
  // 30 records of 40 bytes: 12 fit in 508 (16 + 480 = 496), 13 would not.
  std::vector<qv::Observation> obs;
  for (int i = 0; i < 30; ++i) {
    obs.push_back({.Host = 1,
                   .Name = fmt::format("metric.{:023}", i),
                   .Value = double(i),
                   .Type = 'g',
                   .Timestamp = {5}});
  }
  std::array<char, kGobDatagramSize> buf;
  std::span<const qv::Observation> rest(obs);
  std::vector<std::size_t> counts;
  int next = 0;
  while (!rest.empty()) {
    auto enc = encodeObservationsBinbuf(rest, buf);
    ASSERT_GT(enc.Count, 0u);
    ASSERT_LE(enc.Length, kGobDatagramSize);
    auto back = DecodeObservationsBinbuf(std::span<const char>(buf.data(), enc.Length));
    ASSERT_TRUE(back) << back.error();
    for (const auto& o : *back) {
      EXPECT_EQ(o.Name, obs[next].Name);
      EXPECT_EQ(o.Value, next);
      EXPECT_EQ(o.Type, 'g');
      EXPECT_EQ(o.Host, 1u);
      EXPECT_EQ(o.Timestamp.Seconds, 5u);
      ++next;
    }
    counts.push_back(enc.Count);
    rest = rest.subspan(enc.Count);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{12, 12, 6}));
}

TEST(BinaryEncoding, NothingFitsGivesZero) {
  std::array<char, 40> small;
  std::vector<qv::Observation> obs{{.Name = std::string(20, 'n')}};
  EXPECT_EQ(encodeObservationsBinbuf(obs, small).Count, 0u) << "16 + 30 bytes > 40";
  std::vector<qv::Observation> long1{{.Name = std::string(256, 'n')}};
  std::array<char, 1000> big;
  EXPECT_EQ(encodeObservationsBinbuf(long1, big).Count, 0u) << "a name length must fit a byte";
  std::vector<qv::Observation> edge{{.Name = std::string(255, 'n')}};
  EXPECT_EQ(encodeObservationsBinbuf(edge, big).Length, 16u + 265u);
}

TEST(BinarySender, NamesTheWireCannotCarryAreSkippedCountedAndLoggedOncePerName) {
  RecordingClient client;
  std::vector<qv::Sample> samples;
  for (int i = 0; i < 2; ++i) {
    qv::Sample s{.Host = 3, .Timestamp = {kT}};
    s.Set(std::string(300, 'q'), 1, 'c');
    s.Set("caf\xc3\xa9", 1, 'c');  // the aggregator reads ASCII names only
    s.Set("ok.metric", 2, 'c');
    samples.push_back(std::move(s));
  }
  auto logs = runGob(client, std::move(samples));
  ASSERT_EQ(client.datagrams.size(), 2u);
  for (const auto& d : client.datagrams) {
    auto obs = DecodeObservationsBinbuf(std::span<const char>(d.data(), d.size()));
    ASSERT_TRUE(obs) << obs.error();
    ASSERT_EQ(obs->size(), 2u);
    EXPECT_EQ((*obs)[0].Name, "agents.qv_docdb_query.metrics_sent.count");
    EXPECT_EQ((*obs)[0].Value, 3) << "the sender's count covers every point it was handed";
    EXPECT_EQ((*obs)[1].Name, "ok.metric");
  }
  int warnings = 0;
  for (const auto& l : logs) warnings += l.find("skipping metric") != std::string::npos;
  EXPECT_EQ(warnings, 2);
  EXPECT_NE(logs.back().find("cntSkippedNames=4"), std::string::npos) << logs.back();
}

TEST(BinarySender, WriteErrorsResetTheClientAndShowInTheExitingLine) {
  struct Case {
    bool fail;
    std::size_t shortBy;
    std::string lastError;
  };
  const Case cases[] = {
      {true, 0, "write: connection refused"},
      {false, 1, "error sending gob (2 obs 100 bytes) to aggregator: sent 99 bytes"},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    client.fail = c.fail;
    client.shortBy = c.shortBy;
    auto logs = runGob(client, {workedExample()});
    EXPECT_EQ(client.resets, 1);
    EXPECT_TRUE(client.closed);
    EXPECT_NE(logs.back().find("cntMetrics=2  cntBytes=100  cntWrites=1  cntWriteErrors=1 "
                               "(last error: " +
                               c.lastError + ")"),
              std::string::npos)
        << logs.back();
  }
}

// Pacing: every event happens at an explicit time, so each decision is checked without
// waiting for a clock.
class Pacing : public ::testing::Test {
 protected:
  static constexpr int64_t kSecond = 1700000000;
  std::vector<uint64_t> sent;  // the Host field of each sample sent, in order
  GobPacer pacer{[this](qv::Sample&& s) { sent.push_back(s.Host); }};

  static std::chrono::system_clock::time_point at(std::chrono::milliseconds ms,
                                                  int64_t second = kSecond) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(second) + ms);
  }
  // A sample with `points` points, told apart by its host.
  static qv::Sample sample(uint64_t id, int points, int64_t second = kSecond) {
    qv::Sample s{.Host = id, .Timestamp = {static_cast<uint32_t>(second)}};
    for (int i = 0; i < points; ++i) s.Set(fmt::format("m{}", i), 1, 'c');
    return s;
  }
};

TEST_F(Pacing, SampleOfAnEarlierSecondLeavesAtOnceEvenEarlyInTheSecond) {
  pacer.OnSample(sample(1, 4, kSecond - 1), at(100ms));
  EXPECT_EQ(sent, (std::vector<uint64_t>{1}));
  EXPECT_EQ(pacer.QueuedSamples(), 0u);
}

TEST_F(Pacing, SampleOfThisSecondWaitsUntilTheWindowEnds) {
  pacer.OnSample(sample(1, 10), at(100ms));
  pacer.OnSample(sample(2, 20), at(724ms));
  EXPECT_TRUE(sent.empty());
  pacer.OnSample(sample(3, 5), at(725ms));
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2, 3})) << "queue first, in order, then the late one";
  EXPECT_DOUBLE_EQ(pacer.Average(), (30 + 14 * 100.0) / 15);
  // The queued count was reset: another late sample does not move the average.
  pacer.OnSample(sample(4, 5), at(900ms));
  EXPECT_DOUBLE_EQ(pacer.Average(), (30 + 14 * 100.0) / 15);
}

TEST_F(Pacing, TicksLetOutTheShareDueByThisPointOfTheSecond) {
  for (uint64_t id = 1; id <= 6; ++id) pacer.OnSample(sample(id, 4), at(0ms));
  struct Step {
    std::chrono::milliseconds when;
    std::vector<uint64_t> sentSoFar;
  };
  // Average 100: quota = (300 + 25) / 50 = 6 metrics per tick; target = the share of
  // 100 metrics due e = s - 29 ms into the 725 ms window, less what already left.
  const Step steps[] = {
      {29ms, {}},  // the first 29 ms of a second are left alone
      // e = 30 ms: target trunc(4.14) = 4 binds, budget 4: one sample (count 4).
      {59ms, {1}},
      // e = 371 ms: target trunc(51.2 - 4) = 47, the quota binds: budget 4 + 6 = 10,
      // counts 8 then 12 -> two samples.
      {400ms, {1, 2, 3}},
      // budget 12 + 6 = 18: counts 16, 20.
      {400ms, {1, 2, 3, 4, 5}},
      // Past the window: the rest leaves at once.
      {726ms, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& st : steps) {
    pacer.OnTick(at(st.when));
    EXPECT_EQ(sent, st.sentSoFar) << "tick at " << st.when.count() << " ms";
  }
  EXPECT_EQ(pacer.QueuedSamples(), 0u);
}

TEST_F(Pacing, FlushSendsEverythingQueued) {
  pacer.OnSample(sample(1, 1), at(10ms));
  pacer.OnSample(sample(2, 1), at(20ms));
  pacer.Flush();
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2}));
}

TEST(ConcurrencyBinarySender, SamplesSentWhileRunningAllArrive) {
  auto rx = Receiver::Udp();
  auto client = NewClient("udp", rx->Address());
  ASSERT_TRUE(client);
  qv::Chan<qv::Sample> q(400);
  qv::Chan<int> done(1);
  LogCapture logs;
  std::thread sender([&] { sendGobsToAggregatorPacket(**client, q, &done, "qv-docdb-query"); });
  constexpr int kSamples = 50;
  for (int i = 0; i < kSamples; ++i) {
    qv::Sample s{.Host = 1, .Timestamp = qv::Ts::Now()};
    s.Set("host.totals.queries.tput", i, 'c');
    q.send(std::move(s));
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
  }
  q.close();
  EXPECT_EQ(done.recv(), 1);
  sender.join();
  int records = 0;
  for (const auto& d : rx->Drain()) {
    auto obs = DecodeObservationsBinbuf(std::span<const char>(d.data(), d.size()));
    ASSERT_TRUE(obs) << obs.error();
    records += static_cast<int>(obs->size());
  }
  EXPECT_EQ(records, 2 * kSamples);
}

}  // namespace
