// Stop signals: interrupt (the interrupt key) and terminate.
//
// One watcher per process turns the operating system's signals into calls of a handler
// on an ordinary task, where it may log, talk to the network and wait. The signal itself
// only writes one byte to a pipe (all a signal handler may safely do); a forwarding task
// puts the signal on the watcher's queue of one slot, which SelfInterrupt also writes to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/chan.h"

namespace qv::signals {

using Handler = std::function<void(int sig)>;

// Starts watching interrupt and terminate and calls `handler` for every signal received,
// on the calling task; does not return. A second call (while the first watcher runs)
// raises std::logic_error("HandleStandardSignals called twice").
[[noreturn]] void HandleStandardSignals(Handler handler);

// Ignores the hangup and user signals from now on: their default action would end the
// process, and logrotate sends a hangup to every daemon it rotates. Call it first thing.
void IgnoreHangupAndUserSignals();

// What a hangup does once the watcher runs (reopen the log file, typically); called on
// the watcher's forwarding task. Without one, hangups stay ignored.
void SetHangupHandler(std::function<void()> handler);

// Delivers an interrupt to the watcher as if the user had pressed the interrupt key.
// False when the watcher is not running or its queue is full.
bool SelfInterrupt();

// The signal's name as the exit line shows it: "interrupt", "terminated", or
// "signal N" for others.
std::string SignalName(int sig);

}  // namespace qv::signals

namespace qv {

// Exit code when the shutdown's flush was cut short by its time limit: data was lost.
inline constexpr int kShutdownCutShortExitCode = 6;

// The agent's response to a stop signal: report the shutdown, log the exit line and end
// the process with code 0.
struct AgentSignalSettings {
  std::string configName;
  std::string version;
  // Sends the shutdown event with the message given; may block (an unreachable API).
  // Empty while no event can be sent: the exit line then says no event went out.
  std::function<void(const std::string& message)> sendShutdownEvent;
  // How long the handler waits for the event before exiting anyway.
  std::chrono::milliseconds eventTimeout{5500};
  // The orderly stop. stopCapture asks the capture to end (it returns at once and is
  // called again every 100 ms, so a capture that was still starting is stopped too); the
  // run sequence then flushes the decoders and drains every queue, and closes `drained`
  // when the last datagram went out. Without them the handler exits at once.
  std::function<void()> stopCapture;
  std::shared_ptr<Signal> drained;
  // How long the flush may take after the signal before the process ends anyway, with
  // kShutdownCutShortExitCode.
  std::chrono::milliseconds drainTimeout{4000};
};

// The exit line's event word: "[event:sent]" when the event task finished in time,
// else "[event:timeout]".
std::string_view ShutdownEventWord(bool sentInTime);

// The shutdown event's message: "<name> <version> stopped: signal received (<signal>)".
std::string ShutdownEventMessage(const AgentSignalSettings& settings, int sig);

// Handles one stop signal: stops the capture and waits (at most drainTimeout) for the
// run sequence to flush and drain, while the shutdown event is sent (waiting at most
// eventTimeout); logs "<name> version <version> exiting on <signal> <event word> " and
// exits with code 0, or with kShutdownCutShortExitCode (and a warning saying so) when
// the flush did not finish in time.
[[noreturn]] void HandleAgentSignal(const AgentSignalSettings& settings, int sig);

// The agent's signal task: the process's signal watcher with HandleAgentSignal as its
// handler. Start it on its own task; it does not return.
[[noreturn]] void HandleAgentSignals(AgentSignalSettings settings);

}  // namespace qv
