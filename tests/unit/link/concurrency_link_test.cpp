// The link's tasks under churn: a peer that keeps dropping the connection while samples
// flow, then a stop from outside. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "link/metrics_link.h"

namespace qv::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Accepts connections and closes each after reading a little, until told to stop.
class ChurningPeer {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  explicit ChurningPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    task_ = std::thread([this] {
      while (!stop_.load()) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        ++accepted_;
        char buf[512];
        // The break leaves only this loop, so close() is reached either way. After at most three
        // reads, or 1536 bytes, the client loses its connection.
        for (int i = 0; i < 3; ++i)
          if (::recv(c, buf, sizeof(buf), 0) <= 0) break;
        ::close(c);
      }
    });
  }
  // shutdown() wakes a blocked accept(), which then fails and ends the loop. The descriptor is
  // closed only after the join, so its number can't be reused while the thread still works with
  // it.
  ~ChurningPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    task_.join();
    ::close(fd_);
  }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread task_;
};

TEST(ConcurrencyMetricsLink, ReconnectsUnderChurnAndStopsCleanly) {
  std::string tmpl = (fs::temp_directory_path() / "qv-link-c-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::create_directories(dir / "m_3");
  // The link has to arrive at this same path from runDir, the agent name m and host id 3, or the
  // peer sees no connection.
  ChurningPeer peer((dir / "m_3" / "ipc").string());

  MetricsLinkInputs in;
  in.samples = std::make_shared<SampleChan>(102);
  in.completion = std::make_shared<Signal>(0);
  in.runDir = dir.string();
  in.metricsAgentName = "m";
  in.hostId = 3;
  in.serverVars = std::make_shared<Chan<MetricAgentData>>(8);
  in.stopOut = std::make_shared<StopHolder>();
  std::atomic<int> updates{0};
  in.checkin = [&](std::string_view, std::string_view, std::string_view) { ++updates; };
  in.timings = LinkTimings{50ms, 2ms, 1000, 60s};
  // The thread gets a copy of `in`, but the copied shared pointers still lead to the same channels
  // and stop holder used below.
  std::thread link([in] { ConnectToMetrics(in); });

  std::atomic<bool> producing{true};
  std::thread producer([&] {
    QuerySample s;
    s.Text = std::string(300, 'x');
    while (producing.load()) {
      in.samples->trySend(std::make_shared<const QuerySample>(s));
      std::this_thread::sleep_for(200us);
    }
  });
  // The deadline turns a link that stops reconnecting into a failed check instead of a hang.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (peer.Accepted() < 10 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(peer.Accepted(), 10);
  // The producer is still running here, so the stop arrives while samples are being queued.
  in.stopOut->Close();
  std::monostate m;
  EXPECT_EQ(in.completion->recvFor(m, 20s), RecvStatus::Closed);
  producing = false;
  producer.join();
  link.join();
  EXPECT_GT(updates.load(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::link
