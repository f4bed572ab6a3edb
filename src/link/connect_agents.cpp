#include "link/connect_agents.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/fatal.h"
#include "core/log.h"
#include "core/robust.h"
#include "output/telemetry.h"
#include "output/origin_tag.h"

namespace qv::link {

CheckinState::CheckinState(CheckinUpdate update, std::string name)
    : update_(std::move(update)), name_(std::move(name)) {
  log::Debugln("checkin start for", name_);
  set("Started", "");
}

CheckinState::~CheckinState() {
  // A conversation unwinding from a fault shows the error before it exits.
  if (std::uncaught_exceptions() > uncaught_) set("Error", "fault");
  set("Exited", "");
}

void CheckinState::set(std::string_view status, std::string_view event) {
  if (update_) update_(name_, status, event);
}

void AgentsLink::Wait() {
  if (Done) Done->waitClosed();
  for (auto& t : Tasks)
    if (t.joinable()) t.join();
}

Result<std::string> ResolveSocketAddress(std::string_view address) {
  std::string_view trimmed = TrimSpace(address);
  std::string scrubbed = ScrubMetricNameComponent(trimmed);
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos || !UsableSocketPath(trimmed))
    return Err("invalid socket name");
  return std::string(trimmed);
}

namespace {

// What the connection loop, the watcher and the workers share. `mu` is the link lock: it
// guards the current connection and the current restart signal.
struct Link {
  std::string path;
  std::string checkinName;
  LinkTimings timings;
  PeerPolicy peers;
  CheckinUpdate checkin;

  std::vector<CommFunc> conversations;
  std::vector<bool> finished;  // written by workers under mu

  std::mutex mu;
  Conn conn;
  MultiClosePtr restart = std::make_shared<MultiClose>("restartActive");
  MultiClosePtr stop = std::make_shared<MultiClose>("intActive");

  std::shared_ptr<Signal> loopDone = std::make_shared<Signal>(0);

  void update(std::string_view status, std::string_view event = "") {
    if (checkin && !checkinName.empty()) checkin(checkinName, status, event);
  }

  // Under mu.
  void closeConnLocked() {
    if (conn) conn->Close();
    conn.reset();
  }

  void worker(std::size_t index, Conn c, MultiClosePtr r) {
    uint8_t code = conversations[index](c, r);
    std::lock_guard l(mu);
    if (code == CommFinished) {
      finished[index] = true;
      return;
    }
    if (conn == c) closeConnLocked();
    c->Close();
    r->Fire();
    if (code != CommReconnect) stop->Fire();
  }

  void loop() {
    std::vector<std::thread> workers;
    // A fault in this loop must not leave workers behind on a connection nobody watches.
    struct Cleanup {
      Link& link;
      std::vector<std::thread>& workers;
      ~Cleanup() {
        {
          std::lock_guard l(link.mu);
          link.closeConnLocked();
          link.restart->Fire();
        }
        for (auto& w : workers)
          if (w.joinable()) w.join();
      }
    } cleanup{*this, workers};

    using Clock = std::chrono::steady_clock;
    int failures = 0;
    int setbacks = 0;  // refusals and short-lived connections in a row
    std::optional<Clock::time_point> lastRefusalLog;
    Clock::time_point connectedAt;
    auto pause = [&](std::chrono::milliseconds d) {
      std::monostate ignored;
      stop->Ch->recvFor(ignored, d);
    };
    for (;;) {
      const bool hadConnection = !workers.empty();
      for (auto& w : workers) w.join();
      workers.clear();
      if (hadConnection && !stop->Fired()) {
        // A conversation that broke soon after it began will likely break again: a peer
        // that answers but speaks nonsense is not redialed in a tight loop.
        if (Clock::now() - connectedAt < timings.HealthyAfter) {
          pause(RetryPauseAfter(timings, ++setbacks));
        } else {
          setbacks = 0;
        }
      }
      bool anyLeft = false;
      for (bool f : finished) anyLeft = anyLeft || !f;
      if (!anyLeft) stop->Fire();

      std::expected<Conn, PipeError> dialed = std::unexpected(PipeError{});
      {
        std::lock_guard l(mu);
        closeConnLocked();
        restart->Fire();
        if (stop->Fired()) break;
        dialed = DialTimeout(path, timings.DialLimit, peers);
        if (dialed) conn = *dialed;
      }
      if (!dialed) {
        const PipeError& e = dialed.error();
        update("Error", e.msg);
        if (e.refused) {
          // Refusals are about who listens, not about timing: one line a minute is enough,
          // and the listener is asked again less and less often.
          const auto now = Clock::now();
          if (!lastRefusalLog || now - *lastRefusalLog >= timings.RefusalLogEvery) {
            log::Warnln("error dialing connection:", log::Escape(e.msg));
            lastRefusalLog = now;
          }
          pause(RetryPauseAfter(timings, ++setbacks));
          continue;
        }
        if (++failures % timings.WarnEvery == 0)
          log::Warnln("error dialing connection:", log::Escape(e.msg));
        pause(timings.RetryPause);
        continue;
      }
      failures = 0;
      connectedAt = Clock::now();
      update("OK");
      std::lock_guard l(mu);
      if (conn && !stop->Fired()) {
        restart = std::make_shared<MultiClose>("restartActive2");
        for (std::size_t i = 0; i < conversations.size(); ++i) {
          if (finished[i]) continue;
          workers.emplace_back([this, i, c = conn, r = restart] { worker(i, c, r); });
        }
      }
    }
    loopDone->close();
  }
};

}  // namespace

std::chrono::milliseconds RetryPauseAfter(const LinkTimings& t, int failures) {
  std::chrono::milliseconds d = t.RetryPause;
  for (int i = 1; i < failures && d < t.MaxRetryPause; ++i) d *= 2;
  return std::min(d, t.MaxRetryPause);
}

AgentsLink ConnectAgents(std::string address, std::string checkinName, bool active, Starter starter,
                         std::vector<CommFunc> conversations, CheckinUpdate checkin,
                         LinkTimings timings, PeerPolicy peers) {
  AgentsLink out{std::make_shared<Signal>(0), std::make_shared<Signal>(0), {}};
  if (conversations.empty()) {
    out.Done->close();
    return out;
  }
  if (!active) {
    log::Warnln("ConnectAgents: passive mode is not supported; link not started for", address);
    out.Done->close();
    return out;
  }
  auto path = ResolveSocketAddress(address);
  if (!path) Fatalln(1, "error resolving address:", address, path.error());

  auto link = std::make_shared<Link>();
  link->path = *path;
  link->checkinName = std::move(checkinName);
  link->timings = timings;
  link->peers = std::move(peers);
  link->checkin = std::move(checkin);
  link->finished.assign(conversations.size(), false);
  link->conversations = std::move(conversations);

  auto body = [link] {
    link->update("Started");
    link->loop();
    link->update("Exited");
  };
  out.Tasks.push_back(starter ? starter(body) : GoRobust(body));

  // The watcher: a stop from the caller or from inside ends the connection and every
  // conversation; Done closes once the loop has joined its workers.
  out.Tasks.emplace_back([link, callerStop = out.Stop, done = out.Done] {
    bool callerStopped = false;
    Select sel;
    sel.recv(*callerStop, [&](auto) { callerStopped = true; });
    sel.recv(*link->stop->Ch, [](auto) {});
    sel.wait();
    if (callerStopped) link->stop->Fire();
    {
      std::lock_guard l(link->mu);
      link->closeConnLocked();
      link->restart->Fire();
    }
    link->loopDone->waitClosed();
    done->close();
  });
  return out;
}

}  // namespace qv::link
