/*
 * Moves runs of event pointers from one input queue to several outputs on a thread of its own.
 * Blocking outputs are served first within each run, so their waits also delay the lossy ones.
 */
#include "pipeline/fanout.h"

#include "core/log.h"

namespace qv::pipeline {

FanOutResult FanOut(std::shared_ptr<QueryEventChan> input, size_t capacity, int blocking, int lossy,
                    std::shared_ptr<std::atomic<uint64_t>> seen) {
  FanOutResult r;
  for (int i = 0; i < blocking + lossy; ++i)
    r.outputs.push_back(std::make_shared<QueryEventChan>(capacity));
  // The thread holds its own references to the queues, so they outlive the returned result if need
  // be.
  r.task = std::thread([input, outputs = r.outputs, blocking, seen] {
    std::vector<QueryEventPtr> run, copy;
    run.reserve(kFanOutRun);
    copy.reserve(kFanOutRun);
    while (input->recvBatch(run, kFanOutRun, kFanOutLinger) == RecvStatus::Ok) {
      if (seen) seen->fetch_add(run.size(), std::memory_order_relaxed);
      for (size_t i = 0; i < outputs.size(); ++i) {
        // The last output takes the run itself; the others a copy of its pointers.
        std::vector<QueryEventPtr>& out = i + 1 == outputs.size() ? run : copy;
        if (&out == &copy) copy.assign(run.begin(), run.end());
        // Taken before sending, because the send gets the vector by reference and may change it.
        const size_t n = out.size();
        if (static_cast<int>(i) < blocking) {
          outputs[i]->sendBatch(out);
        } else {
          // One message per lost event: 10 offered and 7 accepted log three.
          for (size_t lost = n - outputs[i]->trySendBatch(out); lost > 0; --lost)
            log::Debugf("Fanout did not write to channel!");
        }
      }
      run.clear();
    }
    // Reached when the input yields no more runs; closing lets the consumers finish too.
    for (auto& out : outputs) out->close();
  });
  return r;
}

}  // namespace qv::pipeline
