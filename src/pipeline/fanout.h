// Copies every query event to several consumers: the first outputs never lose an event
// (the fan-out waits for room), the others get it only if they have room at once, so a
// slow consumer there can never slow down the rest.
//
// Events move in runs: the fan-out takes what the decoders queued (waiting a moment for a
// short run to grow) and hands each output the whole run at once, so the consumers are
// woken once per run rather than once per event. Order, capacities and what a full lossy
// output loses are the same as event by event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "mongo/query_event.h"

namespace qv::pipeline {

// The longest run taken from the input at once, and how long a shorter run may wait to
// grow: short against the one-second metrics, long against the time to decode an event.
inline constexpr size_t kFanOutRun = 1024;
inline constexpr std::chrono::milliseconds kFanOutLinger{10};

struct FanOutResult {
  // The blocking outputs first, then the lossy ones.
  std::vector<std::shared_ptr<QueryEventChan>> outputs;
  // The fan-out task; it ends after the input is closed and drained, closing every output.
  std::thread task;
};

// `seen`, when given, counts every event taken from the input (progress reports read it).
FanOutResult FanOut(std::shared_ptr<QueryEventChan> input, size_t capacity, int blocking, int lossy,
                    std::shared_ptr<std::atomic<uint64_t>> seen = nullptr);

}  // namespace qv::pipeline
