// Opens a live capture device with the configured buffer, snapshot length and read
// time-out, in the order the capture library requires before activation.
#pragma once

#include <memory>
#include <string_view>

#include "capture/pcap.h"
#include "core/error.h"

namespace qv::capture {

// The shortest read time-out handed to the library: with 0 some platforms never
// return a partly filled buffer, and the loop could not be stopped promptly.
inline constexpr int kMinReadTimeoutMs = 10;

// Create, buffer size, snapshot length, optional promiscuous mode (failure only
// logged), read time-out (at least kMinReadTimeoutMs), activation. Each failure is
// logged as a warning and returned; the handle is closed on failure.
Result<std::unique_ptr<Pcap>> CustomPcapOpenLive(std::string_view device, int bufferSize,
                                                 int snaplen, bool promisc, int timeoutMs);

}  // namespace qv::capture
