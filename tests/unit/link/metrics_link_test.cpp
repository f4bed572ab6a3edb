// The metrics-agent link against the real thing: a Go stand-in that reads our samples
// with Go's own encoding/gob and pushes server variables back with it.
#include "link/metrics_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "link/gob_decoder.h"
#include "link/records.h"
#include "mongo/op_slow_query.h"
#include "sample_fixture.h"

extern char** environ;

namespace qv::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Polls every 10 ms against the steady clock, so a change of the wall time cannot stretch or cut
// the wait. The condition may run many times, on the calling thread. The last call after the
// deadline catches one that came true during the final sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-link-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the writable buffer, and tmpl holds the real
  // name afterwards. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string base64(std::string_view s) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // appends. For 4 bytes that is 4 * 2 + 1 = 9, and the returned count of 8 cuts the NUL off
  // again. Empty input gives an empty string.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The Go stand-in as a child process.
class StandIn {
 public:
  StandIn(fs::path dir, std::string mode = "normal")
      : dir_(std::move(dir)), mode_(std::move(mode)) {}
  ~StandIn() { Kill(); }

  // The link builds the same path from its run directory and the agent name and host id 7 set in
  // RunningLink, so these must be changed together.
  fs::path Socket() const { return dir_ / "qv-docdb-metrics_7" / "ipc"; }
  fs::path Out() const { return dir_ / "samples.jsonl"; }

  void Start() {
    std::vector<std::string> args = {QV_METRICSAGENT,
                                     "-socket",
                                     Socket().string(),
                                     "-out",
                                     Out().string(),
                                     "-push",
                                     (dir_ / "push.jsonl").string(),
                                     "-mode",
                                     mode_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string errPath = (dir_ / "standin.err").string();
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(waitFor([&] {
      struct stat st {};
      return ::lstat(Socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << "the stand-in did not start listening";
  }

  void Kill() {
    // The destructor may call this with no child left. The check also matters because kill with -1
    // would signal every process that the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // A process ended by SIGKILL cannot remove its socket. Left in place, the old file would
    // satisfy the wait in Start before the new process listens.
    fs::remove(Socket());
  }

  std::vector<json> Lines() const {
    std::vector<json> out;
    std::ifstream in(Out());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

  void Push(const std::vector<MetricAgentData>& records) {
    std::string tmp = (dir_ / "push.tmp").string();
    {
      std::ofstream o(tmp);
      for (const auto& r : records)
        o << json{{"Type", r.Type}, {"Name", r.Name}, {"Value", r.Value}}.dump() << "\n";
    }
    // The rename puts the finished list in place in one step, so a reader sees all records or
    // none. The block above closes the stream first, which flushes it.
    fs::rename(tmp, dir_ / "push.jsonl");
  }

 private:
  fs::path dir_;
  std::string mode_;
  pid_t pid_ = -1;
};

// Check-in statuses the link stores, and log lines, as the test sees them.
struct Recorder {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> updates;

  // The hook keeps a pointer to this Recorder, which must outlive each link using it. It runs on
  // the link's side while the test counts, hence the lock, and it copies the views because they
  // need not last beyond the call.
  CheckinUpdate Hook() {
    return [this](std::string_view task, std::string_view status, std::string_view event) {
      std::lock_guard l(mu);
      updates.emplace_back(task, status, event);
    };
  }
  // Counts over the whole history, which is never cleared. The default empty eventPart is found in
  // any string, so it matches every event.
  int Count(std::string_view task, std::string_view status, std::string_view eventPart = "") {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& [t, s, e] : updates)
      if (t == task && s == status && e.find(eventPart) != std::string::npos) ++n;
    return n;
  }
};

struct LogLines : log::Output {
  // Shared pointers let a test keep the lock and the lines after the logger has taken over this
  // object and dropped it.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Status Write(std::string_view line) override {
    std::lock_guard l(*mu);
    lines->emplace_back(line);
    return {};
  }
};

// One running link with its queues.
class RunningLink {
 public:
  RunningLink(const fs::path& dir, Recorder& rec,
              std::shared_ptr<mongo::ServerVariableChan> vars =
                  std::make_shared<mongo::ServerVariableChan>(16),
              LinkTimings timings = {std::chrono::milliseconds(100), 20ms, 240, 60s}) {
    in_.samples = samples;
    in_.completion = completion;
    in_.runDir = dir.string();
    in_.metricsAgentName = "qv-docdb-metrics";
    in_.hostId = 7;
    in_.serverVars = serverVars = std::move(vars);
    in_.stopOut = stop;
    in_.checkin = rec.Hook();
    in_.timings = timings;
    // The thread gets its own copy of the inputs, with the queues shared through their pointers.
    // It starts last, once every input is set.
    task_ = std::thread([in = in_] { ConnectToMetrics(in); });
  }
  ~RunningLink() { Stop(); }

  void Send(QuerySample s) {
    samples->send(std::make_shared<const QuerySample>(std::move(s)));
  }
  // Closing the holder makes ConnectToMetrics return, which join waits for. The joinable check
  // keeps the destructor from joining again after an explicit call; a thread destroyed unjoined
  // would end the program.
  void Stop() {
    stop->Close();
    if (task_.joinable()) task_.join();
  }

  std::shared_ptr<SampleChan> samples = std::make_shared<SampleChan>(102);
  std::shared_ptr<Signal> completion = std::make_shared<Signal>(0);
  std::shared_ptr<StopHolder> stop = std::make_shared<StopHolder>();
  std::shared_ptr<mongo::ServerVariableChan> serverVars;

 private:
  MetricsLinkInputs in_;
  std::thread task_;
};

// Compares a line of Go's JSON with the sample that was sent. Zero fields are left off the wire,
// so on the Go side empty bytes, lists, maps and pointers stay nil and show up as null, while
// empty strings stay empty strings. Byte fields are base64 in Go's JSON.
void expectJsonSample(const json& j, const QuerySample& s) {
  EXPECT_EQ(j["Query"].get<uint64_t>(), s.Query);
  EXPECT_EQ(j["Database"], s.Database);
  EXPECT_EQ(j["User"], s.User);
  EXPECT_EQ(j["Origin"], s.Origin);
  EXPECT_EQ(j["ApplicationName"], s.ApplicationName);
  EXPECT_EQ(j["Host"].get<uint64_t>(), s.Host);
  EXPECT_EQ(j["Ts"].get<uint32_t>(), s.Ts);
  EXPECT_EQ(j["Latency"].get<double>(), s.Latency);
  if (s.Text.empty()) {
    EXPECT_TRUE(j["Text"].is_null());
  } else {
    EXPECT_EQ(j["Text"], base64(s.Text));
  }
  EXPECT_EQ(j["Truncated"], s.Truncated);
  EXPECT_EQ(j["SampleError"], s.SampleError);
  EXPECT_EQ(j["SampleWarnings"].get<uint32_t>(), s.SampleWarnings);
  // Unlike the plain string fields, an empty Plan is null: it travels as an interface value, which
  // stays nil when nothing is sent.
  if (s.Plan.empty()) {
    EXPECT_TRUE(j["Plan"].is_null());
  } else {
    EXPECT_EQ(j["Plan"], s.Plan);
  }
  if (s.FailedRules.empty()) {
    EXPECT_TRUE(j["FailedRules"].is_null());
  } else {
    ASSERT_EQ(j["FailedRules"].size(), s.FailedRules.size());
    for (std::size_t i = 0; i < s.FailedRules.size(); ++i) {
      EXPECT_EQ(j["FailedRules"][i]["Id"], s.FailedRules[i].Id);
      EXPECT_EQ(j["FailedRules"][i]["Message"], s.FailedRules[i].Message);
    }
  }
  if (!s.ExplainError) {
    EXPECT_TRUE(j["ExplainError"].is_null());
  } else {
    EXPECT_EQ(j["ExplainError"]["Code"].get<int64_t>(), s.ExplainError->Code);
    EXPECT_EQ(j["ExplainError"]["CodeStr"], s.ExplainError->CodeStr);
    EXPECT_EQ(j["ExplainError"]["Message"], s.ExplainError->Message);
  }
  EXPECT_EQ(j["ConnectionId"], s.ConnectionId);
  if (s.Internal.empty()) {
    EXPECT_TRUE(j["Internal"].is_null());
  } else {
    ASSERT_EQ(j["Internal"].size(), s.Internal.size());
    for (const auto& [k, v] : s.Internal) {
      // Go decodes an empty byte slice as nil, which its JSON writes as null.
      if (v.empty()) {
        EXPECT_TRUE(j["Internal"].contains(k) && j["Internal"][k].is_null()) << k;
      } else {
        EXPECT_EQ(j["Internal"][k], base64(v)) << k;
      }
    }
  }
  EXPECT_EQ(j["TextEmptyReason"], s.TextEmptyReason);
}

class MetricsLink : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  Recorder rec;
};

TEST_F(MetricsLink, EveryFieldKindArrivesDecodedByGo) {
  StandIn go(dir);
  go.Start();
  RunningLink link(dir, rec);
  QuerySample zero;
  QuerySample partial;
  partial.Query = 1;
  partial.Latency = -2.5;
  partial.ExplainError = ExplainError{};  // present but all zero
  for (const auto& s : {test::FullSample(), zero, partial}) link.Send(s);
  ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 3; }));
  auto lines = go.Lines();
  ASSERT_EQ(lines.size(), 3u) << lines.back().dump();
  expectJsonSample(lines[0], test::FullSample());
  expectJsonSample(lines[1], zero);
  EXPECT_EQ(lines[2]["Latency"], -2.5);
  // An ExplainError that is present but all zero must arrive as an object; in the zero sample,
  // where it is absent, it is null.
  EXPECT_TRUE(lines[2]["ExplainError"].is_object()) << lines[2].dump();
  EXPECT_GE(rec.Count("forwardSamples", "OK"), 3);
  EXPECT_GE(rec.Count("connectToMetrics", "OK"), 1);
}

TEST_F(MetricsLink, PushedServerVariablesReachTheQueueAndTypeZeroIsDropped) {
  StandIn go(dir);
  go.Start();
  RunningLink link(dir, rec);
  // A sample that arrived proves the stand-in is serving this connection.
  link.Send(test::FullSample());
  ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 1; }));
  // The record of type 0 must not reach the queue, so only the two after it are awaited; the short
  // wait that ends in Empty then shows that nothing else follows.
  go.Push({{0, "ignored", "x"}, {1, "slowOpThresholdMs", "250"}, {1, "other", "v"}});
  std::vector<MetricAgentData> got;
  MetricAgentData d;
  while (got.size() < 2 && link.serverVars->recvFor(d, 10s) == RecvStatus::Ok) got.push_back(d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "slowOpThresholdMs");
  EXPECT_EQ(got[0].Value, "250");
  EXPECT_EQ(got[1].Name, "other");
  EXPECT_EQ(link.serverVars->recvFor(d, 200ms), RecvStatus::Empty);
  EXPECT_GE(rec.Count("collectServerVars", "OK"), 3);
}

TEST_F(MetricsLink, PushedSlowOpThresholdChangesTheDecodersThreshold) {
  StandIn go(dir);
  go.Start();
  // The threshold is shared by the whole process: it starts at 1 s so that 250 ms can only come
  // from the push, and it is put back at the end for other tests.
  mongo::SetSlowQueryTime(1s);
  {
    RunningLink link(dir, rec, mongo::ServerVariableQueue());
    link.Send(test::FullSample());
    ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 1; }));
    go.Push({{1, "slowOpThresholdMs", "250"}});
    EXPECT_TRUE(waitFor([] { return mongo::SlowQueryTime() == 250ms; }))
        << mongo::SlowQueryTime().count();
  }
  mongo::SetSlowQueryTime(1s);
}

TEST_F(MetricsLink, RestartedMetricsAgentRestartsBothConversations) {
  StandIn go(dir);
  go.Start();
  RunningLink link(dir, rec);
  link.Send(test::FullSample());
  ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 1; }));
  go.Kill();
  // The reader sees the end of input and the connection is dropped.
  ASSERT_TRUE(waitFor([&] { return rec.Count("collectServerVars", "Error") >= 1; }));
  // Started only after the link has noticed the loss; the second OK then stands for a new
  // connection, and the next sample cannot go to the dead one.
  go.Start();
  ASSERT_TRUE(waitFor([&] { return rec.Count("connectToMetrics", "OK") >= 2; }));
  QuerySample second;
  second.Query = 2;
  link.Send(second);
  ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 2; }));
  EXPECT_EQ(go.Lines()[1]["Query"], 2);
  go.Push({{1, "after", "restart"}});
  MetricAgentData d;
  ASSERT_EQ(link.serverVars->recvFor(d, 10s), RecvStatus::Ok);
  EXPECT_EQ(d.Name, "after");
  // Both conversations ran twice: each exited once and started again.
  EXPECT_GE(rec.Count("forwardSamples", "Started"), 2);
  EXPECT_GE(rec.Count("collectServerVars", "Started"), 2);
}

TEST_F(MetricsLink, ClosingTheSamplesQueueStopsTheLink) {
  StandIn go(dir);
  go.Start();
  RunningLink link(dir, rec);
  link.Send(test::FullSample());
  ASSERT_TRUE(waitFor([&] { return go.Lines().size() >= 1; }));
  link.samples->close();
  std::monostate m;
  // The link closes completion without sending on it. As the count is read right afterwards, the
  // Exited check-in must be recorded before that close.
  EXPECT_EQ(link.completion->recvFor(m, 10s), RecvStatus::Closed);
  EXPECT_EQ(rec.Count("connectToMetrics", "Exited"), 1);
}

TEST_F(MetricsLink, StopBeforeTheLinkPublishedItsStopQueueStillStopsIt) {
  auto holder = std::make_shared<StopHolder>();
  // Here Close comes before there is a signal to close. The holder has to remember it and close
  // the signal once it is published, or a stop during start-up would be lost.
  holder->Close();
  auto stop = std::make_shared<Signal>(0);
  holder->Publish(stop);
  EXPECT_TRUE(stop->closed());
}

TEST_F(MetricsLink, AbsentPeerReportsErrorAndWarnsOncePerNFailures) {
  LogLines* out = new LogLines;
  auto lines = out->lines;
  auto mu = out->mu;
  log::UseOutput(std::unique_ptr<log::Output>(out));
  {
    RunningLink link(dir, rec, std::make_shared<mongo::ServerVariableChan>(4),
                     LinkTimings{10ms, 5ms, 3, 60s});
    ASSERT_TRUE(waitFor([&] { return rec.Count("connectToMetrics", "Error") >= 7; }));
  }
  log::UseOutput(nullptr);
  int errors = rec.Count("connectToMetrics", "Error", "Timed out waiting for pipe '");
  int warnings = 0;
  std::lock_guard l(*mu);
  for (auto& line : *lines)
    if (line.find("error dialing connection: Timed out waiting for pipe '") != std::string::npos)
      ++warnings;
  // One warning for every third failure: 7 errors give 7 / 3 = 2, which is why the wait above asks
  // for at least 7.
  EXPECT_EQ(warnings, errors / 3) << errors;
  EXPECT_GE(warnings, 2);
}

TEST_F(MetricsLink, MisbehavingPeersAreDroppedAndRedialled) {
  struct Case {
    std::string mode;
    std::string wantError;
  };
  for (const Case& c : std::vector<Case>{{"garbage", "gob: "},
                                         {"hugelen", "exceeds the limit"},
                                         {"unknowntype", "no fields matched"}}) {
    SCOPED_TRACE(c.mode);
    // Each mode has its own recorder and directory, so counts start at zero and no socket or
    // output file is shared. The second error shows that the link dialled again after dropping the
    // peer.
    Recorder r;
    fs::path sub = dir / c.mode;
    fs::create_directories(sub);
    StandIn go(sub, c.mode);
    go.Start();
    RunningLink link(sub, r);
    EXPECT_TRUE(waitFor([&] {
      return r.Count("collectServerVars", "Error", c.wantError) >= 2 &&
             r.Count("connectToMetrics", "OK") >= 2;
    }));
  }
}

TEST_F(MetricsLink, GoEncodedSamplesDecodeWithEveryField) {
  auto s = test::FullSample();
  json j = {{"Query", s.Query},
            {"Database", s.Database},
            {"User", s.User},
            {"Origin", s.Origin},
            {"ApplicationName", s.ApplicationName},
            {"Host", s.Host},
            {"Ts", s.Ts},
            {"Latency", s.Latency},
            {"Text", base64(s.Text)},
            {"Truncated", s.Truncated},
            {"SampleError", s.SampleError},
            {"SampleWarnings", s.SampleWarnings},
            {"Plan", s.Plan},
            {"ConnectionId", s.ConnectionId},
            {"TextEmptyReason", s.TextEmptyReason}};
  for (auto& r : s.FailedRules) j["FailedRules"].push_back({{"Id", r.Id}, {"Message", r.Message}});
  j["ExplainError"] = {{"Code", s.ExplainError->Code},
                       {"CodeStr", s.ExplainError->CodeStr},
                       {"Message", s.ExplainError->Message}};
  for (auto& [k, v] : s.Internal) j["Internal"][k] = base64(v);
  std::ofstream(dir / "in.json") << j.dump();
  std::string cmd = std::string(QV_METRICSAGENT) + " -encode-sample < " +
                    (dir / "in.json").string() + " > " + (dir / "out.gob").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.gob", std::ios::binary);
  std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gob::Decoder dec;
  std::size_t pos = 0;
  // The output holds the sample twice, and pos must stop exactly at its end.
  for (int round = 0; round < 2; ++round) {
    auto d = dec.Next(stream, pos);
    ASSERT_TRUE(d) << d.error();
    auto got = QuerySampleFromGob(*d);
    ASSERT_TRUE(got) << got.error();
    test::ExpectSame(s, *got);
  }
  EXPECT_EQ(pos, stream.size());
}

// A listening socket made in this process (or a child), for the dialing checks.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(MetricsLink, DialingChecksPathAndPeer) {
  // Absent: retried until the limit, then the time-out text.
  auto absent = DialTimeout((dir / "none").string(), 30ms);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Timeout());
  EXPECT_EQ(absent.error().msg,
            "Timed out waiting for pipe '" + (dir / "none").string() + "' to come available");
  // Not a socket address at all.
  std::string tooLong = "/" + std::string(200, 'a');
  // These 201 characters do not fit the path field of a Unix socket address. Waiting cannot mend
  // that, so the error is not a time-out.
  auto invalid = DialTimeout(tooLong, 30ms);
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().Timeout());
  EXPECT_EQ(invalid.error().msg, "Invalid pipe address '" + tooLong + "'.");
  // Our own listener is accepted; a symbolic link to it is refused.
  std::string real = (dir / "real.sock").string();
  int fd = listenAt(real);
  ASSERT_GE(fd, 0);
  // Nobody calls accept here: the kernel completes a connection as soon as the socket listens and
  // its backlog has room.
  EXPECT_TRUE(DialTimeout(real, 100ms));
  fs::create_symlink(real, dir / "link.sock");
  auto viaLink = DialTimeout((dir / "link.sock").string(), 100ms);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().refused);
  EXPECT_NE(viaLink.error().msg.find("symbolic link"), std::string::npos);
  ::close(fd);

  // A listener of another user is refused: only root can set that up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  fs::path shared = dir / "shared";
  // mkdtemp made the outer directory for its owner only, and the umask may have narrowed the new
  // ones, so the modes are set outright to let uid 65534 pass through and create its socket.
  fs::create_directories(shared / "qv-docdb-metrics_7");
  ::chmod(dir.c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  ::chmod((shared / "qv-docdb-metrics_7").c_str(), 0777);
  std::string foreign = (shared / "qv-docdb-metrics_7" / "ipc").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up uid 0 may no longer change it.
    // Leaving by _exit keeps the child from running the parent's exit handlers in its copy.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(1);
    int lfd = listenAt(foreign);
    char ok = lfd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) _exit(1);
    ::pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto other = DialTimeout(foreign, 100ms);
  // The account the operator names for the metrics agent is admitted.
  auto named = DialTimeout(foreign, 100ms, PeerPolicy{65534, "nobody"});
  auto namedOther = DialTimeout(foreign, 100ms, PeerPolicy{65533, "someone"});
  // The link tells of a refusal (once a minute), and waits longer and longer between tries.
  LogLines* out = new LogLines;
  auto lines = out->lines;
  auto mu = out->mu;
  log::UseOutput(std::unique_ptr<log::Output>(out));
  {
    // With shared as the run directory, the link's address is the foreign socket. From 5 ms the
    // pauses double to 10, 20 and at most 40 ms.
    RunningLink link(shared, rec, std::make_shared<mongo::ServerVariableChan>(4),
                     LinkTimings{10ms, 5ms, 240, 60s, 40ms});
    ASSERT_TRUE(waitFor([&] { return rec.Count("connectToMetrics", "Error") >= 4; }));
  }
  log::UseOutput(nullptr);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().refused);
  EXPECT_NE(other.error().msg.find("peer uid 65534 is neither root nor 0; if the metrics agent "
                                   "runs as uid 65534, set metrics-agent-user to its account"),
            std::string::npos)
      << other.error().msg;
  EXPECT_TRUE(named) << named.error().msg;
  ASSERT_FALSE(namedOther);
  EXPECT_NE(namedOther.error().msg.find("nor 65533 (metrics-agent-user someone)"),
            std::string::npos)
      << namedOther.error().msg;
  std::lock_guard l(*mu);
  int refusals = 0;
  for (auto& line : *lines)
    if (line.find("error dialing connection: refusing socket") != std::string::npos) ++refusals;
  EXPECT_EQ(refusals, 1);
}

TEST(LinkBackoff, PauseDoublesUpToItsBound) {
  const LinkTimings t{100ms, 250ms, 240, 60s, 8000ms};
  // The pause is 250 ms * 2^(failures - 1): the sixth gives 250 * 32 = 8000, just the bound, and
  // the seventh would be 16000. The entry for 1000 checks that a long run of failures stays at the
  // bound and does not overflow.
  const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
      {1, 250ms}, {2, 500ms}, {3, 1000ms}, {5, 4000ms}, {6, 8000ms}, {7, 8000ms}, {1000, 8000ms},
  };
  for (const auto& [failures, want] : cases)
    EXPECT_EQ(RetryPauseAfter(t, failures).count(), want.count()) << failures;
}

TEST(LinkAccounts, NamesAndNumbers) {
  // Each fallback differs from the wanted uid, so a failed lookup cannot pass. Numbers are taken
  // as well as names.
  EXPECT_EQ(AccountUid("root").value_or(99), 0u);
  EXPECT_EQ(AccountUid("0").value_or(99), 0u);
  EXPECT_EQ(AccountUid("65534").value_or(0), 65534u);
  auto missing = AccountUid("no-such-account-qv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no account named no-such-account-qv");
}

TEST(SocketName, AddressChecks) {
  struct Case {
    std::string address;
    bool ok;
  };
  // White space around the address is trimmed before the checks, so a blank one counts as empty
  // and the fifth is slashes only. The last has 121 characters, too many for a Unix socket path.
  for (const Case& c : std::vector<Case>{
           {"/var/run/quorvane/qv-docdb-metrics_7/ipc", true},
           {"  /tmp/x/ipc \n", true},
           {"", false},
           {"   ", false},
           {"/// ", false},
           {"/tmp/what?/ipc", false},
           {"/" + std::string(120, 'a'), false},
       }) {
    auto r = ResolveSocketAddress(c.address);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.address << "'";
    if (!r) {
      EXPECT_EQ(r.error(), "invalid socket name");
    }
  }
  EXPECT_EQ(*ResolveSocketAddress(" /tmp/x/ipc "), "/tmp/x/ipc");
  EXPECT_EQ(*MetricsAgentAddress("/var/run/quorvane", "qv-docdb-metrics", 7),
            "/var/run/quorvane/qv-docdb-metrics_7/ipc");
  // The name becomes part of one component below the run directory, so an empty name, bare dots
  // and names with a slash are refused; a slash could otherwise lead out of that directory.
  for (std::string bad : {"", "..", ".", "../../etc", "a/b"})
    EXPECT_FALSE(MetricsAgentAddress("/run", bad, 1)) << bad;
}

}  // namespace
}  // namespace qv::link
