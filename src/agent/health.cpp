/*
 * Reports the agent's condition from a loop driven by a tick channel. Every period is counted in
 * received ticks, not clock time. ReportHealth takes the figures from Progress, HealthLine words
 * them for both the service manager and the log, and QuietWarning words the alarm for a silent
 * capture.
 */
#include "agent/health.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>

#include "core/log.h"
#include "core/strconv.h"
#include "platform/service_notify.h"

namespace qv::agent {

std::string HealthLine(const Progress::Figures& f, const std::string& apiState) {
  return fmt::format("{}; API check-in {}", FiguresText(f),
                     apiState.empty() ? std::string("not sent yet") : apiState);
}

std::string QuietWarning(int minutes, const std::vector<std::string>& sources,
                         const std::string& bindings, const std::string& checkCommand) {
  return fmt::format(
      "no packet captured in the past {} minutes on {} (bindings {}): check that the database "
      "serves clients on these bindings and that its traffic crosses these devices, for "
      "example with: {}",
      minutes, fmt::join(sources, "; "), bindings, checkCommand);
}

void ReportHealth(Chan<TickTime>& ticks, Progress& progress, const HealthSettings& hs) {
  // Calling an empty std::function throws, so an unset apiState yields empty text, which
  // HealthLine shows as "not sent yet".
  auto api = [&] { return hs.apiState ? hs.apiState() : std::string(); };
  int64_t tick = 0;
  uint64_t lastPackets = 0;
  int64_t quietSince = 0;    // tick of the last packet count change
  int64_t lastWarning = -1;  // tick of the last quiet warning
  while (ticks.recv()) {
    ++tick;
    const bool status = tick % hs.statusEvery == 0;
    const bool report = tick % hs.reportEvery == 0;
    const bool checkQuiet = hs.liveCapture && progress.Capturing();
    // Quiet time counts from the start of capture or from the last packet.
    if (!checkQuiet) quietSince = tick;
    if (!status && !report && !checkQuiet) continue;
    Progress::Figures f = progress.Now();
    if (f.packets != lastPackets) {
      lastPackets = f.packets;
      quietSince = tick;
    }
    if (status) {
      platform::NotifyStatus(HealthLine(f, api()));
      platform::NotifyWatchdog();
    }
    if (report) log::Printf("working: {}", HealthLine(f, api()));
    // With the default periods the first warning comes after 300 quiet ticks and the next 3600
    // ticks later. Returning packets do not reset lastWarning, so a second silence within that
    // time stays unreported.
    if (checkQuiet && tick - quietSince >= hs.quietWarnAfter &&
        (lastWarning < 0 || tick - lastWarning >= hs.quietWarnEvery)) {
      lastWarning = tick;
      // quietWarnAfter ticks stand for 5 minutes, so the figure stays right when tests shorten the
      // period: 300 of 300 ticks and 10 of 10 both give 5.
      const int minutes = static_cast<int>((tick - quietSince) * 5 / hs.quietWarnAfter);
      log::Warnf("{}",
                 QuietWarning(minutes, progress.Sources(), hs.bindings, progress.CheckCommand()));
    }
  }
}

HealthSettings HealthTimings(HealthSettings hs) {
#ifdef QV_TEST_HOOKS
  if (const char* s = std::getenv("QV_TEST_HEALTH_MINUTE_S")) {
    auto n = strconv::ParseInt(s, 10, 64);
    if (n && *n > 0) {
      // A value of 2 gives periods of 20, 10 and 120 ticks.
      const int m = static_cast<int>(*n);
      hs.reportEvery = 10 * m;
      hs.quietWarnAfter = 5 * m;
      hs.quietWarnEvery = 60 * m;
    }
  }
#endif
  return hs;
}

}  // namespace qv::agent
