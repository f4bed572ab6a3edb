// Faults that only test builds can inject (configured with QV_TEST_HOOKS), so system tests
// can reach the exit paths a healthy agent never takes. Normal builds compile it to nothing.
#pragma once

#include "core/ticker.h"

namespace qv::agent {

// Reads QV_TEST_FAULT: "panic" throws out of the entry (exit 125), "robust" starts a
// task that fails on every run (exit 2 once the restart guard gives up), "stuck" keeps
// a ticker subscription that is never removed (the exit guard ends the process).
void InjectTestFaults(Ticker& ticker);

}  // namespace qv::agent
