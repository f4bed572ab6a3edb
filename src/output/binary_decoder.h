// Reading a binary aggregator datagram back into observations: the receiving side of the
// format written by encodeObservationsBinbuf, used to check what a sender put on the wire.
#pragma once

#include <span>
#include <vector>

#include "core/error.h"
#include "output/telemetry.h"

namespace qv::aggregator {

// Every record gets the header's host and time stamp. Fails when the length field does
// not match the datagram or a record runs past its end or the count is wrong.
Result<std::vector<Observation>> DecodeObservationsBinbuf(std::span<const char> datagram);

}  // namespace qv::aggregator
