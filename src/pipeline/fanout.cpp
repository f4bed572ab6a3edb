#include "pipeline/fanout.h"

#include "core/log.h"

namespace qv::pipeline {

FanOutResult FanOut(std::shared_ptr<QueryEventChan> input, size_t capacity, int blocking, int lossy,
                    std::shared_ptr<std::atomic<uint64_t>> seen) {
  FanOutResult r;
  for (int i = 0; i < blocking + lossy; ++i)
    r.outputs.push_back(std::make_shared<QueryEventChan>(capacity));
  r.task = std::thread([input, outputs = r.outputs, blocking, seen] {
    while (auto ev = input->recv()) {
      if (seen) seen->fetch_add(1, std::memory_order_relaxed);
      for (size_t i = 0; i < outputs.size(); ++i) {
        if (static_cast<int>(i) < blocking) {
          outputs[i]->send(*ev);
        } else if (!outputs[i]->trySend(*ev)) {
          log::Debugf("Fanout did not write to channel!");
        }
      }
    }
    for (auto& out : outputs) out->close();
  });
  return r;
}

}  // namespace qv::pipeline
