// ConnectAgents: keeps one local connection to a sibling agent and runs conversations on
// it. The connection loop dials until the peer answers, starts one worker per
// conversation, and when any worker reports a broken connection closes it and fires the
// shared restart signal, so every conversation ends and all start again on a new
// connection. The link stops when the caller closes the stop queue or a conversation
// asks for it; the done queue closes once every task of the link has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "link/socket_conn.h"

namespace qv::link {

// What a conversation asks for when it returns.
enum CommFuncExitcode : uint8_t {
  CommReconnect = 0,  // the connection is broken: reconnect
  CommFinished = 1,   // this conversation is done; the others continue
  CommStop = 2,       // any other value: stop the whole link
};

// A signal that may be fired from many places and takes effect once.
struct MultiClose {
  explicit MultiClose(std::string name) : Name(std::move(name)) {}
  // Closes Ch on the first call only.
  void Fire() {
    if (exiting.fetch_add(1) == 0) Ch->close();
  }
  bool Fired() const { return exiting.load() != 0; }

  std::shared_ptr<Signal> Ch = std::make_shared<Signal>(0);
  std::atomic<uint32_t> exiting{0};
  std::string Name;  // "intActive", "restartActive", "restartActive2"
};
using MultiClosePtr = std::shared_ptr<MultiClose>;

using CommFunc = std::function<uint8_t(const Conn& conn, const MultiClosePtr& restart)>;

// Stores a task status in the check-in table: (task, "Started"/"OK"/"Warn"/"Error"/
// "Exited", event text). Empty: statuses are not reported.
using CheckinUpdate =
    std::function<void(std::string_view task, std::string_view status, std::string_view event)>;

// A check-in state handle over CheckinUpdate: "Started" when made, "Exited" when dropped.
class CheckinState {
 public:
  CheckinState(CheckinUpdate update, std::string name);
  ~CheckinState();
  CheckinState(const CheckinState&) = delete;
  CheckinState& operator=(const CheckinState&) = delete;
  void Ok() { set("OK", ""); }
  void Warn(std::string_view m) { set("Warn", m); }
  void Error(std::string_view m) { set("Error", m); }

 private:
  void set(std::string_view status, std::string_view event);
  CheckinUpdate update_;
  std::string name_;
  int uncaught_ = std::uncaught_exceptions();
};

// Runs `fn` as a task: returns the thread it runs on.
using Starter = std::function<std::thread(std::function<void()>)>;

struct LinkTimings {
  std::chrono::milliseconds DialLimit{100};
  std::chrono::milliseconds RetryPause{250};
  int WarnEvery = 240;  // dial failures per warning
  std::chrono::seconds RefusalLogEvery{60};
  // A peer that is there but refused, or whose conversation broke soon after it began,
  // is not dialed again at once: the pause doubles from RetryPause up to MaxRetryPause,
  // and starts over once a connection has lasted HealthyAfter.
  std::chrono::milliseconds MaxRetryPause{8000};
  std::chrono::milliseconds HealthyAfter{10000};
};

struct AgentsLink {
  std::shared_ptr<Signal> Stop;  // close to stop the link
  std::shared_ptr<Signal> Done;  // closed when everything has finished
  std::vector<std::thread> Tasks;

  // Waits for Done, then for the link's own tasks.
  void Wait();
};

// Resolves the address (fatal "error resolving address:" when unusable) and starts the
// link. Only the active (dialing) mode exists. Without conversations Done is closed at
// once. Without a starter the connection loop runs as a robust task.
AgentsLink ConnectAgents(std::string address, std::string checkinName, bool active, Starter starter,
                         std::vector<CommFunc> conversations, CheckinUpdate checkin = {},
                         LinkTimings timings = {}, PeerPolicy peers = {});

// The pause before the next dial after `failures` refusals or broken conversations in a
// row (1 for the first).
std::chrono::milliseconds RetryPauseAfter(const LinkTimings& t, int failures);

// The socket path for an address: white space trimmed; the address scrubbed as a metric
// name must be non-empty and free of '?', and the path must fit a socket address; else
// "invalid socket name".
Result<std::string> ResolveSocketAddress(std::string_view address);

}  // namespace qv::link
