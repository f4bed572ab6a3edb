/*
 * Keeps named features in one process-wide registry and publishes them as a whole when something
 * about them has changed. Setters on a feature, some driven by a mirrored check-in state, go
 * through setLocked or SetAttribute, which raise the registry's changed flag when a value really
 * differs. SendLoop wakes on ticks, takes the flag and a snapshot under the registry lock,
 * compares it with the last list that was sent, and calls PublishFeatures with the lock released.
 * A single non-recursive mutex guards both the map and the contents of the features, so code
 * holding it must not call the public setters.
 */
#include "api/features.h"

#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "output/telemetry.h"

namespace qv::features {

namespace {

struct featureState {
  ServiceState state = ServiceState::Uninitialized;
  Severity severity = Severity::Info;
  std::string extra;
};

// Declared ahead because the registry holds shared pointers to features while the features'
// methods need the complete Registry.
struct feature;

// Every feature and the changed flag, under one lock.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> byName;
  // Raised by setters and Register, lowered by SendLoop when it takes a snapshot, and raised again
  // when sending fails.
  bool changed = false;
};

// The registry is allocated once and never deleted, so a check-in callback or feature handle used
// during process shutdown still finds a live mutex.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The range 2 to 9 is Unsupported to Failed. Uninitialized (1) is left out, so a feature starts in
// that state but cannot be set back to it.
bool validState(ServiceState s) {
  auto v = static_cast<uint8_t>(s);
  return v >= 2 && v <= 9;
}

struct feature final : Feature, std::enable_shared_from_this<feature> {
  std::string name;
  std::string description;
  featureState cur;
  // Read by setLocked when a report of Ok comes in, so setting an override does not by itself
  // alter the current state.
  featureState okState;  // state Uninitialized: not set
  std::map<std::string, std::string> attributes;
  Ts stateStartingTs;
  Ts stateLastTs;
  uint32_t totalReports = 0;

  void MirrorCheckin(checkin::State& state) override {
    // The callback holds only a weak pointer, so the check-in state does not keep a replaced
    // feature alive; once the feature is gone the callback does nothing. shared_from_this needs an
    // object owned by a shared_ptr, which Register provides.
    std::weak_ptr<feature> weak = shared_from_this();
    state.Subscribe([weak](const std::string& status) {
      auto f = weak.lock();
      if (!f) return;
      if (status == checkin::kOK) {
        f->SetStateExtra(ServiceState::Ok, Severity::Default, "");
      } else if (status == checkin::kWarn || status == checkin::kError) {
        f->SetStateExtra(ServiceState::TemporaryFailure, Severity::Default, "");
      } else if (status == checkin::kTimeout) {
        f->SetStateExtra(ServiceState::TemporaryFailure, Severity::Default, "timeout");
      } else if (status == checkin::kUnfinished) {
        f->SetStateExtra(ServiceState::TemporaryFailure, Severity::Default,
                         "incorrect or missing db credentials");
      } else if (status == checkin::kStarted) {
        f->SetStateExtra(ServiceState::Initializing, Severity::Default, "");
      } else if (status == checkin::kExitedOK) {
        f->SetStateExtra(ServiceState::Cancelled, Severity::Default, "");
      } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
        f->SetStateExtra(ServiceState::Failed, Severity::Default, "");
      } else {
        log::Warnf("MirrorCheckin: unknown checkin state {}", status);
      }
    });
  }

  void OverrideOkState(ServiceState state, Severity severity, std::string extra) override {
    std::lock_guard l(registry().mu);
    okState = {state, severity == Severity::Default ? DefaultSeverity(state) : severity,
               std::move(extra)};
  }

  void SetAttribute(std::string key, std::string value) override {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    auto& slot = attributes[std::move(key)];
    // Writing the same value again leaves the changed flag alone and so causes no publication.
    if (slot != value) {
      slot = std::move(value);
      r.changed = true;
    }
  }

  void SetState(ServiceState state) override { SetStateExtra(state, Severity::Default, ""); }

  void SetStateExtra(ServiceState state, Severity severity, std::string extra) override {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    setLocked(r, state, severity, std::move(extra));
  }

  // The test and the change happen under one lock, so no other task can move the state in between.
  // Calling SetStateExtra here instead of setLocked would lock the same mutex twice.
  void SetStateIf(ServiceState when, ServiceState state) override {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    if (cur.state == when) setLocked(r, state, Severity::Default, "");
  }

  void SetStateIfNot(ServiceState unless, ServiceState state) override {
    Registry& r = registry();
    std::lock_guard l(r.mu);
    if (cur.state != unless) setLocked(r, state, Severity::Default, "");
  }

  // The caller must hold the registry lock. The arguments are checked before anything is stored,
  // so a throw leaves the feature as it was. The Ok override is applied next, and a Default
  // severity is resolved last: SetState(TemporaryFailure) arrives with Default and is stored as
  // Warn.
  void setLocked(Registry& r, ServiceState state, Severity severity, std::string extra) {
    if (!validState(state) || static_cast<uint8_t>(severity) > 3)
      throw std::logic_error("invalid state");
    if (state == ServiceState::Ok && okState.state != ServiceState::Uninitialized) {
      state = okState.state;
      severity = okState.severity;
      extra = okState.extra;
    }
    if (severity == Severity::Default) severity = DefaultSeverity(state);
    Ts now = Ts::Now();
    // A repeated report with the same state and severity only moves the last-report time and the
    // counter; it does not raise the changed flag.
    if (state != cur.state || severity != cur.severity) {
      r.changed = true;
      cur.state = state;
      cur.severity = severity;
      cur.extra = state == ServiceState::Ok ? std::string() : std::move(extra);
      stateStartingTs = now;
    }
    stateLastTs = now;
    totalReports++;
  }

  api::AgentFeature publishable() const {
    return api::AgentFeature{name,
                             description,
                             std::string(StateText(cur.state)),
                             std::string(SeverityText(cur.severity)),
                             cur.extra,
                             attributes,
                             stateLastTs.Seconds};
  }
};

// The caller must hold the registry lock. The result is a copy in name order, so it can be used
// after the lock is released.
std::vector<api::AgentFeature> currentLocked(Registry& r) {
  std::vector<api::AgentFeature> out;
  for (const auto& [_, f] : r.byName) out.push_back(f->publishable());
  return out;
}

// The report time is left out on purpose of the comparison's result: a feature that was merely
// reported again counts as unchanged.
bool differs(const api::AgentFeature& a, const api::AgentFeature& b) {
  return a.State != b.State || a.Severity != b.Severity || a.StateExtra != b.StateExtra ||
         a.Attributes != b.Attributes;
}

std::string listText(const std::vector<api::AgentFeature>& list) {
  return nlohmann::json(list).dump();
}

}  // namespace

std::string_view StateText(ServiceState s) {
  switch (s) {
    case ServiceState::Uninitialized: return "Uninitialized";
    case ServiceState::Unsupported: return "Unsupported";
    case ServiceState::Disabled: return "Disabled";
    case ServiceState::Initializing: return "Initializing";
    case ServiceState::Cancelled: return "Cancelled";
    case ServiceState::Ok: return "Ok";
    case ServiceState::SetupRequired: return "SetupRequired";
    case ServiceState::TemporaryFailure: return "TemporaryFailure";
    case ServiceState::Failed: return "Failed";
  }
  return "?";
}

std::string_view SeverityText(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Warn: return "warn";
    case Severity::Error: return "error";
    // Default ends up here, but setLocked and OverrideOkState replace it with a real severity
    // before storing.
    default: return "?";
  }
}

Severity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return Severity::Warn;
    case ServiceState::Failed:
      return Severity::Error;
    default:
      return Severity::Info;
  }
}

// A replaced feature's old handle keeps working on its own object, but that object is no longer in
// the map and so is not published. The name is copied into the feature first because the parameter
// is moved into the map key afterwards.
FeaturePtr Register(std::string name, std::string description) {
  auto f = std::make_shared<feature>();
  f->name = name;
  f->description = std::move(description);
  f->stateStartingTs = f->stateLastTs = Ts::Now();
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.byName[std::move(name)] = f;
  r.changed = true;
  return f;
}

std::vector<api::AgentFeature> Current() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  return currentLocked(r);
}

// Example: after a quiet period a change is noticed at second 100, so due becomes 103 and the
// first tick from then on publishes. Success moves the next check to 118, while a failure at 103
// moves it to 140. Changes pending at the very first check go out without the 3-second hold,
// because waiting starts as false.
void SendLoop(std::string agentName, uint64_t host, api::AgentsService& agents,
              Chan<TickTime>& ticks) {
  uint32_t due = Ts::Now().Seconds + 15;
  bool waiting = false;
  std::map<std::string, api::AgentFeature> last;
  Registry& r = registry();
  while (auto tick = ticks.recv()) {
    uint32_t t = Ts::FromTime(*tick).Seconds;
    if (t < due) continue;
    std::vector<api::AgentFeature> all;
    std::vector<api::AgentFeature> changed;
    {
      std::lock_guard l(r.mu);
      // due is not moved here, so during a quiet period every tick looks at the flag again.
      if (!r.changed) {
        waiting = true;
        continue;
      }
      if (waiting) {
        // A change first noticed after a quiet period is held a little, so that a burst
        // of changes goes out as one publication.
        due = t + 3;
        waiting = false;
        continue;
      }
      // Clearing the flag and copying the features under the same lock means a change made after
      // the copy raises the flag again and is picked up by a later round.
      r.changed = false;
      all = currentLocked(r);
    }
    for (const auto& f : all) {
      auto it = last.find(f.Name);
      if (it == last.end() || differs(it->second, f)) changed.push_back(f);
    }
    // The flag can be up with nothing to send, for example when a state went from Ok to Failed and
    // back to Ok between two checks.
    if (changed.empty()) {
      due = t + 15;
      continue;
    }
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: {}", listText(all));
    } else {
      log::Printf("features.SendLoop changed: {}", listText(changed));
    }
    // The full list is sent even when only some features differ; the changed list serves the
    // decision and the log.
    if (auto res = agents.PublishFeatures(host, agentName, all); !res) {
      log::Warnf("SendLoop error: {}", res.error());
      std::lock_guard l(r.mu);
      // Without raising the flag again the retry would find nothing to do. The last list stays as
      // it was, so the unsent differences are still seen.
      r.changed = true;
      due = t + 37;
    } else {
      last.clear();
      for (auto& f : all) last[f.Name] = std::move(f);
      due = t + 15;
    }
  }
}

// Handles given out earlier stay valid but are no longer published.
void ResetForTest() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.byName.clear();
  r.changed = false;
}

}  // namespace qv::features
