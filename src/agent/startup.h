// The start-up sequence: runs on the main task right after the options are parsed. It
// checks the capture rights, the token and the bindings, chooses the log output, derives
// the settings that follow from the options and hands them to the modules that use them.
// A condition that makes running pointless ends the process with its documented exit code.
#pragma once

#include <chrono>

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
// The parameter store could not be read (ends the parse; a supervisor retries it).
inline constexpr int kExitParameterStore = kExitConfigFetch;

// The stored configuration is the one API call the capture waits for: its own limit,
// shorter than the client's 60 s.
inline constexpr std::chrono::seconds kConfigFetchTimeout{20};

// Why the agent cannot capture, and what would let it: the documented text first.
inline constexpr std::string_view kNoCaptureRightsText =
    "need to run as root / elevated admin; on Linux the capabilities CAP_NET_RAW and "
    "CAP_NET_ADMIN suffice (setcap cap_net_raw,cap_net_admin=eip on the program, or "
    "AmbientCapabilities= in its systemd unit)";

// Runs every start-up step in order and returns the derived settings.
Derived RunStartup(Settings& s, config::Config& cfg);

// The derivations that need no outside checks (also used by tests): everything of the
// derived-settings table that follows from option values alone.
Derived DeriveSettings(Settings& s, std::string_view bindingAsGiven);

// Applies the agent's stored configuration from the API with the lowest precedence
// (dyn-sample-text keeps its value); a failed fetch ends the process with code 7.
void FetchStoredConfig(api::AgentsService& agents, Settings& s, config::Config& cfg);

}  // namespace qv::agent
