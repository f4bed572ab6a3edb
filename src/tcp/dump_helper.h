// Capture through the helper process: the agent lacks capture rights, so the privileged
// helper (qv-dump) captures on every interface with the agent's filter and the agent reads
// its output, a capture stream in the classic file format, through an ordinary connection
// sniffer named "helper".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "tcp/sniffer.h"

namespace qv::tcp {

// The sniffer's device name.
inline constexpr std::string_view kHelperDevice = "helper";

struct HelperTimings {
  // How long the helper is given to start before its stream is opened.
  std::chrono::milliseconds startWait{2000};
  // How much longer the stream header may take before the start counts as failed (a
  // helper that hangs must not hang the agent).
  std::chrono::milliseconds headerTimeout{30000};
  // How long a helper asked to end has before it is killed.
  std::chrono::milliseconds stopGrace{2000};
};

// What the agent does when the helper exits by itself while capture runs: ask the agent
// to stop (the self-interrupt of the signal watcher).
using StopAgentFn = std::function<void()>;

// Starts the helper and builds the sniffer that reads it. `flags`: bits 0-7
// captureResponses, bits 8-15 the subsampling exponent. Every failure before the sniffer
// exists is returned as an error (the helper is stopped then).
std::expected<TcpConnectionSniffer::Ptr, SnifferError> NewTcpDumpHelper(
    const std::string& helperPath, const std::string& bindingText, int64_t bufferSize, int snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, int flags,
    std::shared_ptr<SynLatencyChan> synResponseChan, TcpConnectionHandlerFactory factory,
    StopAgentFn stopAgent, HelperTimings timings = {});

}  // namespace qv::tcp
