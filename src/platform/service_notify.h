// The service manager's notification protocol (systemd's sd_notify): readiness, the
// health heartbeat and a one-line status that `systemctl status` shows. Every call is a
// no-op when the process was not started by a manager that listens (no NOTIFY_SOCKET).
#pragma once

#include <chrono>
#include <string_view>

namespace qv::platform {

// "READY=1" with a first status line.
void NotifyReady(std::string_view status);
// "STATUS=" + the line.
void NotifyStatus(std::string_view status);
// "WATCHDOG=1": the process is still doing its work.
void NotifyWatchdog();
// "STOPPING=1": the stop has begun.
void NotifyStopping();
// The heartbeat interval the manager expects (WatchdogSec=); zero when it expects none.
std::chrono::microseconds WatchdogInterval();

}  // namespace qv::platform
