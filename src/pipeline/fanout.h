// Copies every query event to several consumers: the first outputs never lose an event
// (the fan-out waits for room), the others get it only if they have room at once, so a
// slow consumer there can never slow down the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "mongo/query_event.h"

namespace qv::pipeline {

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
