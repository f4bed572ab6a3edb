// The run sequence: creates the shared ticker and every queue between the workers, starts
// the workers, runs the capture in the foreground, and when it ends shuts everything down
// in a fixed order so that every queue is drained and every periodic task has finished.
#pragma once

#include <memory>

#include "agent/derived.h"
#include "agent/options.h"
#include "mongo/query_event.h"
#include "tcp/handler.h"

namespace qv::agent {

struct RunInputs {
  Settings* settings = nullptr;
  Derived* derived = nullptr;
  // The process-wide query event queue every decoder writes into.
  std::shared_ptr<QueryEventChan> queryEvents;
  tcp::TcpConnectionHandlerFactory factory;
};

// Runs to the end of the shutdown and returns the process's exit code: 0, or
// kPanicExitCode when a fault ended the capture.
int RunSnifferAgent(RunInputs in);

}  // namespace qv::agent
