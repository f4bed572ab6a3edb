// The text aggregator protocol: one line per observation, several lines per datagram.
//
//   [<host id> ]<metric name> <value> <type letter>
//
// The host id is written only when non-zero; values are plain decimals with the fewest
// digits that read back to the same double; a 't' value (nanoseconds) is written in
// microseconds followed by "us"; infinities and NaN read "+Inf", "-Inf" and "NaN".
// Samples are written as they arrive, without pacing.
#pragma once

#include <string>
#include <string_view>

#include "core/chan.h"
#include "output/aggregator_client.h"
#include "output/aggregator_sender.h"
#include "output/telemetry.h"

namespace qv::aggregator {

// Datagram buffer size, and the fill level above which a datagram is written.
inline constexpr std::size_t kTextBufferSize = 1016;
inline constexpr std::size_t kTextFlushAbove = 507;

// Appends one line (without newline). A type letter other than c, d, g or t is a
// programming fault: throws std::invalid_argument("unimplemented type <letter>").
void encodeObservation(std::string& buf, const Observation& o);

// Runs the text sender on an open client until the queue is closed and drained; closes
// the client and sends 1 on `done` (if given) at the end. The client must be packet
// oriented (otherwise throws std::logic_error).
void runTextSender(Client& client, Chan<Sample>& queue, Chan<int>* done, std::string_view agentName,
                   const SenderOptions& opts = {});

// Creates the client for `address` (a failure is fatal) and runs the text sender.
void SendToAggregator(Chan<Sample>& queue, Chan<int>* done, std::string_view address,
                      std::string_view agentName, const SenderOptions& opts = {});

}  // namespace qv::aggregator
