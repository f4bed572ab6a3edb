// Check-in: one status line per named background task, posted with the agent's process
// facts once a minute at a second of the minute fixed per agent, plus the startup and
// shutdown events.
//
// Each task holds a State handle; its changes go into the process-wide task table (one
// lock) and, when a feature mirrors the handle, on to the feature registry. A handle's
// lock is taken before the feature registry lock, never after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/task_report.h"
#include "core/ticker.h"

namespace qv::checkin {

// Task status texts.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kUnfinished = "Unfinished";

// The handle a task holds. A change after Exit is a programming fault (std::logic_error
// "checkin <status> for exited <name>").
class State {
 public:
  using Callback = std::function<void(const std::string& status)>;
  virtual ~State() = default;
  // OK unless the task's last status is a warning or an error.
  virtual void CondOk() = 0;
  virtual void Error(std::string_view message) = 0;
  // The task's last action: "Error" first when the task is unwinding from a fault.
  virtual void Exit() = 0;
  // The status last stored for the task.
  virtual std::string Get() const = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // One subscriber, called with every stored (refined) status while the handle's lock is
  // held: it must not call back into the same handle.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};
using StatePtr = std::shared_ptr<State>;

// Stores "Started" for the task and returns its handle. With a positive limit a watchdog
// stores "Timeout" when the handle sees no change for that long.
StatePtr StartWithTimeout(std::string name, std::chrono::nanoseconds limit);

// Exits the handle when the scope ends, a fault included (then "Error" comes first).
class ExitOnReturn {
 public:
  explicit ExitOnReturn(StatePtr state) : state_(std::move(state)) {}
  ~ExitOnReturn();
  ExitOnReturn(const ExitOnReturn&) = delete;
  ExitOnReturn& operator=(const ExitOnReturn&) = delete;

 private:
  StatePtr state_;
  int uncaught_ = std::uncaught_exceptions();
};

// Stores a task's status and returns the status actually stored ("Exited" is refined to
// "ExitedOK" or "ExitedWarn" from the previous status).
std::string Update(std::string_view task, std::string_view status, std::string_view event);

// Records "Started" for a plain task now and "Exited" when the scope ends.
class TaskScope {
 public:
  explicit TaskScope(std::string name);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::string name_;
};

// The status table as folders below the API see it: a plain report is a TaskScope, one
// with a handle a StartWithTimeout handle without watchdog, exited by ExitOnReturn.
TaskReporter Reporter();

// Fills the process record (pid, version, start second, sha from the build text) and
// keeps the client and the agent name for the sends.
void Setup(std::string agentName, std::string version, std::string_view buildVersion,
           std::shared_ptr<api::Client> client);

// The process record with the current table, as the next check-in would post it.
api::AgentStatus Snapshot();

// Posts the check-in now and logs the outcome.
void Send(uint64_t host);

// The outcome of the last check-in posted: empty before the first, "ok", or why it failed.
std::string LastOutcome();

// The check-in schedule: the first tick sends, then once a minute at the agent's own
// second. Runs until the tick queue is closed.
void SendLoop(std::string_view token, uint64_t host, Chan<TickTime>& ticks);

// The agent's second of the minute: bytes 4..7 of MD5("<token>:<host>"), big-endian.
uint32_t SpreadValue(std::string_view token, uint64_t host);
// M + (first 4 bytes of MD5 of the big-endian M + spread) mod 60.
uint32_t RandomlyWithinNext(uint32_t minute, uint32_t window, uint32_t spread);
// When the check-in after one sent at second `now` is due.
uint32_t NextCheckin(uint32_t now, uint32_t spread);

void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agentName,
                      std::string_view version);
void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message);

// Forgets the table and the process record (tests only).
void ResetForTest();

}  // namespace qv::checkin
