// Features: a small set of named, user-visible features with a state and a severity,
// published as a whole a few seconds after something changed. A feature can mirror a
// check-in state so that a task's health shows as the feature's health.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/checkin.h"
#include "api/client.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/ticker.h"

namespace qv::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};
enum class Severity : uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view StateText(ServiceState s);
std::string_view SeverityText(Severity s);
Severity DefaultSeverity(ServiceState s);

class Feature {
 public:
  virtual ~Feature() = default;
  // Follows the handle: each stored check-in status sets the matching state.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // Reported instead of Ok while set (state Uninitialized clears it).
  virtual void OverrideOkState(ServiceState state, Severity severity, std::string extra) = 0;
  virtual void SetAttribute(std::string name, std::string value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // A state outside Unsupported..Failed or a severity above Error is a programming fault
  // (std::logic_error "invalid state").
  virtual void SetStateExtra(ServiceState state, Severity severity, std::string extra) = 0;
  // Sets the state only when the current one is (or is not) `when`.
  virtual void SetStateIf(ServiceState when, ServiceState state) = 0;
  virtual void SetStateIfNot(ServiceState unless, ServiceState state) = 0;
};
using FeaturePtr = std::shared_ptr<Feature>;

// A new feature in state Uninitialized, replacing any of the same name.
FeaturePtr Register(std::string name, std::string description);

// The publishable form of every feature now.
std::vector<api::AgentFeature> Current();

// The publication loop: first check 15 s after start, then every change is published a
// few seconds after it is noticed; a failure retries 37 s later. Runs until the tick queue
// is closed.
void SendLoop(std::string agentName, uint64_t host, api::AgentsService& agents,
              Chan<TickTime>& ticks);

// Forgets every feature (tests only).
void ResetForTest();

}  // namespace qv::features
