// The start-up sequence: runs on the main task right after the options are parsed. It
// checks the capture rights, the token and the bindings, chooses the log output, derives
// the settings that follow from the options and hands them to the modules that use them.
// A condition that makes running pointless ends the process with its documented exit code.
#pragma once

#include "agent/derived.h"
#include "agent/options.h"
#include "api/client.h"

namespace qv::agent {

// Exit codes of the start-up checks.
inline constexpr int kExitNoToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitNoCaptureRights = 9;

// Runs every start-up step in order and returns the derived settings.
Derived RunStartup(Settings& s, config::Config& cfg);

// The derivations that need no outside checks (also used by tests): everything of the
// derived-settings table that follows from option values alone.
Derived DeriveSettings(Settings& s, std::string_view bindingAsGiven);

// Applies the agent's stored configuration from the API with the lowest precedence
// (dyn-sample-text keeps its value); a failed fetch ends the process with code 7.
void FetchStoredConfig(api::AgentsService& agents, Settings& s, config::Config& cfg);

// Limits the process to `n` processors (the first n of those it may run on); 0 or a
// number at least the available count leaves it unlimited.
void LimitProcessors(int64_t n);

}  // namespace qv::agent
