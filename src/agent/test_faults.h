// Faults that only test builds can inject (configured with QV_TEST_HOOKS), so system tests
// can reach the exit paths a healthy agent never takes. Normal builds compile it to nothing.
#pragma once

#include "core/ticker.h"
#include "tcp/handler.h"

namespace qv::agent {

// Reads QV_TEST_FAULT: "panic" throws out of the entry (exit 125), "robust" starts a
// task that fails on every run (exit 2 once the restart guard gives up), "stuck" keeps
// a ticker subscription that is never removed (the exit guard ends the process), "segv"
// starts a task that reads through a null pointer (exit 125 by the fault handler).
void InjectTestFaults(Ticker& ticker);

// With QV_TEST_FAULT "sniffer", a handler factory that throws, so the capture ends with
// a fault; otherwise `factory` itself.
tcp::TcpConnectionHandlerFactory InjectFactoryFault(tcp::TcpConnectionHandlerFactory factory);

}  // namespace qv::agent
