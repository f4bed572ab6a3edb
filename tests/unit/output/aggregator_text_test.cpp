/*
 * Pins the text wire format and the loop that sends it. encodeObservation is checked one line at a
 * time, then runTextSender is driven over a RecordingClient or the dummy client and judged by the
 * datagrams and log lines it leaves. Cases that go through RunSender queue their samples and close
 * the queue first, so the sender runs on the test's own thread and ends by itself. The statistics
 * test needs a queue that stays open, so it gives the sender a thread of its own.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "aggregator_test_support.h"
#include "output/text_sender.h"

namespace {

using namespace qv::aggregator;
using qv::aggregator::testing::LogCapture;
using qv::aggregator::testing::RecordingClient;
using qv::aggregator::testing::RunSender;

// Encodes into an empty string, so the result is exactly what one observation contributes. It
// carries no newline; those are added by the sender when it builds a datagram.
std::string line(uint64_t host, std::string name, double value, char type) {
  std::string out;
  encodeObservation(
      out, qv::Observation{.Host = host, .Name = std::move(name), .Value = value, .Type = type});
  return out;
}

TEST(TextEncoding, Lines) {
  struct Case {
    uint64_t host;
    double value;
    char type;
    std::string want;
  };
  // Host 0 drops the host prefix, and the largest uint64 must come out digit for digit. A 't'
  // value goes in as nanoseconds and is written in microseconds: 1500 becomes 1.5us and 1 becomes
  // 0.001us.
  const Case cases[] = {
      {0, 3, 'c', "host.totals.queries.tput 3 c"},
      {7, 3, 'c', "7 host.totals.queries.tput 3 c"},
      {18446744073709551615u, 3, 'g', "18446744073709551615 host.totals.queries.tput 3 g"},
      {0, 1500, 't', "host.totals.queries.tput 1.5us t"},
      {0, 1, 't', "host.totals.queries.tput 0.001us t"},
      // Plain decimals with the fewest digits that read back, never an exponent.
      {0, 0.1, 'g', "host.totals.queries.tput 0.1 g"},
      {0, 1e21, 'd', "host.totals.queries.tput 1000000000000000000000 d"},
      {0, 1.5e-7, 'c', "host.totals.queries.tput 0.00000015 c"},
      {0, -2.25, 'c', "host.totals.queries.tput -2.25 c"},
      {0, 123456789012, 'd', "host.totals.queries.tput 123456789012 d"},
      {0, std::numeric_limits<double>::infinity(), 'g', "host.totals.queries.tput +Inf g"},
      {0, -std::numeric_limits<double>::infinity(), 'g', "host.totals.queries.tput -Inf g"},
      {0, std::nan(""), 'g', "host.totals.queries.tput NaN g"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.host, "host.totals.queries.tput", c.value, c.type), c.want);
  }
}

TEST(TextEncoding, UnknownTypeIsAFault) {
  // Caught by hand rather than with EXPECT_THROW so that the message can be checked too; it must
  // name the offending type character.
  try {
    line(0, "x", 1, 'h');
    FAIL() << "no fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unimplemented type h");
  }
}

// Runs the text sender over `client` with the given samples and returns the log.
std::vector<std::string> runText(Client& client, std::vector<qv::Sample> samples,
                                 std::string agentName = "qv-docdb-query") {
  // Capturing by reference is fine here because RunSender calls the lambda before it returns,
  // while client and agentName are still alive.
  return RunSender([&](qv::Chan<qv::Sample>& q,
                       qv::Chan<int>* done) { runTextSender(client, q, done, agentName); },
                   std::move(samples));
}

TEST(TextSender, DummySinkReceivesTheLinesOfOneSample) {
  auto client = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(client);
  // The timestamp is set but must not show up in the text; the expected lines carry only host,
  // name, value and type.
  qv::Sample s{.Host = 7, .Timestamp = {100}};
  s.Set("host.totals.queries.tput", 3, 'c');
  // The first star takes the client pointer out of the result, the second follows it. The default
  // agent name appears in the metric name with its dashes turned into underscores.
  runText(**client, {std::move(s), qv::Sample{.Host = 7}});
  // N comes first (names sort); the empty sample sends nothing and adds no N.
  EXPECT_EQ(DummyClientBuffer(),
            "7 agents.qv_docdb_query.metrics_sent.count 1 c\n"
            "7 host.totals.queries.tput 3 c\n");
}

TEST(TextSender, DatagramIsWrittenOnceItHoldsMoreThan507Bytes) {
  // 20 lines of exactly 100 bytes ("m.NN<92 bytes> 1 c", name 96 bytes): five lines and
  // their newlines make 504 bytes, the sixth pushes the buffer past 507.
  qv::Sample s;
  for (int i = 0; i < 20; ++i) {
    std::string name = fmt::format("m.{:02}", i) + std::string(92, 'x');
    // The sizes expected below depend on this: a 96-byte name plus " 1 c" gives 100 bytes.
    ASSERT_EQ(name.size() + 4, 100u);
    s.Set(name, 1, 'c');
  }
  RecordingClient client;
  // An empty agent name keeps the sender from adding its own metrics_sent line, which would upset
  // the byte counts.
  auto logs = runText(client, {std::move(s)}, "");
  std::vector<std::size_t> sizes;
  // Six lines and the five newlines between them make 605 bytes. Three such datagrams carry 18
  // lines, and the last two lines with a newline each make 202. The sum, 3 * 605 + 202 = 2017, is
  // the cntBytes expected in the log.
  for (const auto& d : client.datagrams) sizes.push_back(d.size());
  // Full datagrams end without a newline; the last partial one ends with one.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{605, 605, 605, 202}));
  EXPECT_NE(client.datagrams[0].back(), '\n');
  EXPECT_EQ(client.datagrams[3].back(), '\n');
  EXPECT_TRUE(client.closed);
  EXPECT_NE(logs.back().find("SendToAggregator(recorder) (exiting): cntMetrics=20  cntBytes=2017  "
                             "cntWrites=4  cntWriteErrors=0 (last error: <nil>)"),
            std::string::npos)
      << logs.back();
}

TEST(TextSender, WriteErrorsAreCountedAndShownInTheExitingLine) {
  struct Case {
    bool fail;
    std::size_t shortBy;
    std::string lastError;
  };
  // The only line is "a.b 1 c" plus its newline, 8 bytes. Losing 2 of them reports 6 sent, and a
  // short write counts as an error just like a refused one. cntBytes is 8 in both cases, so it
  // counts what was handed to the client, not what arrived.
  const Case cases[] = {
      {true, 0, "write: connection refused"},
      {false, 2, "error sending packet (8 bytes) to aggregator: sent 6 bytes"},
  };
  for (const auto& c : cases) {
    RecordingClient client;
    client.fail = c.fail;
    client.shortBy = c.shortBy;
    qv::Sample s;
    s.Set("a.b", 1, 'c');
    auto logs = runText(client, {std::move(s)}, "");
    EXPECT_NE(
        logs.back().find("cntMetrics=1  cntBytes=8  cntWrites=1  cntWriteErrors=1 (last error: " +
                         c.lastError + ")"),
        std::string::npos)
        << logs.back();
  }
}

TEST(TextSender, RefusedDatagramsWarnOnceAndNoSampleCountsAsSent) {
  struct Case {
    bool fail;
    int warnings;
    int sent;
  };
  // With a refusing client the three samples give three write errors but a single warning, and
  // OnSent is not called at all. With a working client OnSent runs once for each sample.
  const Case cases[] = {{true, 1, 0}, {false, 0, 3}};
  for (const auto& c : cases) {
    RecordingClient client;
    client.fail = c.fail;
    std::vector<qv::Sample> samples(3);
    for (auto& s : samples) s.Set("host.totals.queries.tput", 2, 'c');
    int sent = 0;
    SenderOptions opts;
    // One observation per call shows that samples are reported separately and that the empty agent
    // name added nothing.
    opts.OnSent = [&](std::span<const qv::Observation> obs) {
      ++sent;
      EXPECT_EQ(obs.size(), 1u);
    };
    auto logs = RunSender([&](qv::Chan<qv::Sample>& q,
                              qv::Chan<int>* done) { runTextSender(client, q, done, "", opts); },
                          std::move(samples));
    int warnings = 0;
    for (const auto& l : logs) {
      // Other log lines, such as the exiting statistics, are passed over; only the warning has to
      // name the client and the error.
      if (l.find("are not delivered") == std::string::npos) continue;
      ++warnings;
      EXPECT_NE(l.find("recorder"), std::string::npos) << l;
      EXPECT_NE(l.find("write: connection refused"), std::string::npos) << l;
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(sent, c.sent);
    EXPECT_NE(logs.back().find(fmt::format("cntWriteErrors={}", c.fail ? 3 : 0)), std::string::npos)
        << logs.back();
  }
}

TEST(TextSender, NamesTheWireCannotCarryAreSkippedAndLoggedOnce) {
  RecordingClient client;
  std::vector<qv::Sample> samples;
  // The same four bad names come in both samples, so eight names are skipped but only four
  // warnings are logged. The good name beside them must still be sent.
  for (int i = 0; i < 2; ++i) {
    qv::Sample s;
    s.Set("good.name", 1, 'c');
    s.Set("bad name", 1, 'c');
    s.Set("bad\nname", 1, 'c');
    s.Set("caf\xc3\xa9", 1, 'c');
    s.Set("", 1, 'c');
    samples.push_back(std::move(s));
  }
  auto logs = runText(client, std::move(samples), "");
  for (const auto& d : client.datagrams) EXPECT_EQ(d, "good.name 1 c\n");
  int warnings = 0;
  for (const auto& l : logs) warnings += l.find("skipping metric") != std::string::npos;
  EXPECT_EQ(warnings, 4) << "one warning per distinct name";
  EXPECT_NE(logs.back().find("cntSkippedNames=8"), std::string::npos) << logs.back();
}

TEST(TextSender, NonPacketClientIsAFault) {
  struct streamClient : RecordingClient {
    bool IsPacketOriented() const override { return false; }
  } client;
  // The queue is closed up front, so a sender that failed to throw would reach the end of its
  // input and fail the test instead of waiting for samples.
  qv::Chan<qv::Sample> q(1);
  q.close();
  EXPECT_THROW(runTextSender(client, q, nullptr, ""), std::logic_error);
}

}  // namespace

namespace {

TEST(ConcurrencyTextSender, PeriodicStatisticsLinesResetTheCounters) {
  RecordingClient client;
  LogCapture logs;
  qv::Chan<qv::Sample> q(4);
  // No done channel is passed; the join below is what tells the test that the sender has ended.
  std::thread sender([&] { runTextSender(client, q, nullptr, "", {.StatsEvery = 5ms}); });
  // The colon directly after the closing parenthesis leaves out the final line, which has
  // "(exiting)" in between.
  auto periodicLines = [&] { return logs.Count("SendToAggregator(recorder): cntMetrics="); };
  for (int i = 0; i < 3; ++i) {
    qv::Sample s;
    s.Set("a.b", i, 'c');
    s.Set("a.c", i, 'c');
    q.send(std::move(s));
    // Bounded wait for the next periodic line, so every sample lands in its own period.
    int before = periodicLines();
    // At most 500 waits of 2ms, about a second for each sample, so a sender that logs nothing
    // fails the checks below instead of hanging the test.
    for (int tries = 0; tries < 500 && periodicLines() == before; ++tries) {
      std::this_thread::sleep_for(2ms);
    }
  }
  q.close();
  sender.join();
  int total = 0;
  int exiting = 0;
  for (const auto& l : logs.Lines()) {
    auto at = l.find("cntMetrics=");
    if (at == std::string::npos) continue;
    // "cntMetrics=" is 11 characters long, and stoi stops at the first character after the number.
    total += std::stoi(l.substr(at + 11));
    exiting += l.find("(exiting)") != std::string::npos;
  }
  // Three samples of two metrics make 6. Counters that were not reset after a periodic line would
  // be added again and push the total higher.
  EXPECT_GE(periodicLines(), 3);
  EXPECT_EQ(exiting, 1);
  EXPECT_EQ(total, 6) << "each metric is counted in exactly one statistics line";
}

}  // namespace
