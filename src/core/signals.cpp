#include "core/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "core/chan.h"
#include "core/log.h"

namespace qv::signals {
namespace {

// The watcher's queue while it runs; the lock is shared with SelfInterrupt.
struct Watcher {
  std::mutex mu;
  std::shared_ptr<Chan<int>> queue;
  std::function<void()> onHangup;
};

// Never destroyed: the watcher lives until the process ends.
Watcher& watcher() {
  static Watcher* w = new Watcher;
  return *w;
}

// Write end of the pipe the signal handler writes to (set before the handler is installed).
std::atomic<int> notifyFd{-1};

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = notifyFd.load(std::memory_order_relaxed);
  // A full pipe drops the signal, as a full queue would; there is nothing else to do.
  if (fd >= 0 && ::write(fd, &b, 1) < 0) {
  }
  errno = saved;
}

// Moves signals from the pipe to the queue, dropping them when the queue is full.
void forwardSignals(int readFd, std::shared_ptr<Chan<int>> queue) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(readFd, &b, 1);
    if (n == 1 && b == SIGHUP) {
      std::function<void()> hangup;
      {
        std::lock_guard lock(watcher().mu);
        hangup = watcher().onHangup;
      }
      if (hangup) hangup();
    } else if (n == 1) {
      queue->trySend(b);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

void HandleStandardSignals(Handler handler) {
  Watcher& w = watcher();
  std::shared_ptr<Chan<int>> queue;
  int fds[2];
  {
    std::lock_guard lock(w.mu);
    if (w.queue) throw std::logic_error("HandleStandardSignals called twice");
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("signal pipe: ") + std::strerror(errno));
    // Only the signal handler writes; it must never block.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    notifyFd.store(fds[1], std::memory_order_relaxed);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (w.onHangup) ::sigaction(SIGHUP, &sa, nullptr);
    queue = std::make_shared<Chan<int>>(1);
    w.queue = queue;
  }
  // The forwarder blocks in read for the life of the process, like the watcher itself.
  std::thread(forwardSignals, fds[0], queue).detach();
  for (;;) {
    if (auto sig = queue->recv()) handler(*sig);
  }
}

void IgnoreHangupAndUserSignals() {
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
}

void SetHangupHandler(std::function<void()> handler) {
  std::lock_guard lock(watcher().mu);
  watcher().onHangup = std::move(handler);
}

bool SelfInterrupt() {
  Watcher& w = watcher();
  std::lock_guard lock(w.mu);
  return w.queue && w.queue->trySend(SIGINT);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace qv::signals

namespace qv {

std::string_view ShutdownEventWord(bool sentInTime) {
  return sentInTime ? "[event:sent]" : "[event:timeout]";
}

std::string ShutdownEventMessage(const AgentSignalSettings& settings, int sig) {
  return fmt::format("{} {} stopped: signal received ({})", settings.configName, settings.version,
                     signals::SignalName(sig));
}

namespace {

// Stops the capture and waits for the run sequence to report everything drained;
// false when the time limit came first.
bool stopAndDrain(const AgentSignalSettings& settings,
                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    settings.stopCapture();
    auto next =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    std::monostate unused;
    if (settings.drained->recvUntil(unused, next) == RecvStatus::Closed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

void HandleAgentSignal(const AgentSignalSettings& settings, int sig) {
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + settings.eventTimeout;
  auto done = std::make_shared<Signal>(0);
  if (settings.sendShutdownEvent) {
    // Detached: an event stuck on an unreachable API must not hold up the exit.
    std::thread([send = settings.sendShutdownEvent, msg = ShutdownEventMessage(settings, sig),
                 done] {
      try {
        send(msg);
      } catch (const std::exception& e) {
        log::Warnf("shutdown event: {}", e.what());
      } catch (...) {
        log::Warnf("shutdown event: unknown fault");
      }
      done->close();
    }).detach();
  }
  // The flush runs while the event is on its way.
  bool flushed = true;
  if (settings.stopCapture && settings.drained) {
    flushed = stopAndDrain(settings, start + settings.drainTimeout);
    if (!flushed)
      log::Warnf(
          "{} version {} shutdown on {}: the flush did not finish within {} ms; "
          "data still queued is lost",
          settings.configName, settings.version, signals::SignalName(sig),
          settings.drainTimeout.count());
  }
  bool sent = false;
  if (settings.sendShutdownEvent) {
    std::monostate unused;
    sent = done->recvUntil(unused, deadline) == RecvStatus::Closed;
  }
  log::Println(settings.configName, "version", settings.version, "exiting on",
               signals::SignalName(sig), ShutdownEventWord(sent), "");
  // Only the standard streams: flushing every stream would wait for the lock of a capture
  // stream whose reader is blocked in a read (a pipe or a helper's output) and never exit.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(flushed ? 0 : kShutdownCutShortExitCode);
}

void HandleAgentSignals(AgentSignalSettings settings) {
  signals::HandleStandardSignals(
      [settings = std::move(settings)](int sig) { HandleAgentSignal(settings, sig); });
}

}  // namespace qv
