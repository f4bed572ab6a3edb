// The agent's own account of whether it works, for an operator who was not watching the
// start: a status line for the service manager every 10 seconds (with the heartbeat the
// manager's watchdog expects), the same figures in the log every 10 minutes, and a
// warning when a live capture has seen no packet for 5 minutes (again at most hourly).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/progress.h"
#include "core/chan.h"
#include "core/ticker.h"

namespace qv::agent {

struct HealthSettings {
  // Periods in ticks of the shared one-second ticker.
  int statusEvery = 10;
  int reportEvery = 600;
  int quietWarnAfter = 300;
  int quietWarnEvery = 3600;
  // Only a live capture (devices or the helper) can go quiet; a file just ends.
  bool liveCapture = true;
  std::string bindings;  // as given, for the quiet warning
  // The API's side of the picture (the last check-in's outcome); may be empty.
  std::function<std::string()> apiState;
};

// The figures of one status line: the capture's counts, the last sample sent and the
// API's state.
std::string HealthLine(const Progress::Figures& f, const std::string& apiState);

// The quiet warning: the minutes, the sources (devices with their filters), the bindings
// and how to check them.
std::string QuietWarning(int minutes, const std::vector<std::string>& sources,
                         const std::string& bindings, const std::string& checkCommand);

// Runs until `ticks` is closed.
void ReportHealth(Chan<TickTime>& ticks, Progress& progress, const HealthSettings& hs);

// Test builds read QV_TEST_HEALTH_MINUTE_S (seconds per minute) so that tests need not
// wait real minutes; the status period stays 10 ticks.
HealthSettings HealthTimings(HealthSettings hs);

}  // namespace qv::agent
