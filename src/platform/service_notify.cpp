#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace qv::platform {

namespace {

// A status line is one line of the protocol: a line break would end it early and could
// forge another field.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

void send(const std::string& message) {
  // The result is of no use: a manager that is gone cannot be told anything else either.
  (void)sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(std::string_view status) {
  send("READY=1\nSTATUS=" + oneLine(status));
}

void NotifyStatus(std::string_view status) {
  send("STATUS=" + oneLine(status));
}

void NotifyWatchdog() {
  send("WATCHDOG=1");
}

void NotifyStopping() {
  send("STOPPING=1");
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace qv::platform
