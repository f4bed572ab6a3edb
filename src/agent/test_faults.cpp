#include "agent/test_faults.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/robust.h"

namespace qv::agent {

void InjectTestFaults([[maybe_unused]] Ticker& ticker) {
#ifdef QV_TEST_HOOKS
  const char* fault = std::getenv("QV_TEST_FAULT");
  if (!fault) return;
  std::string_view f(fault);
  if (f == "panic") throw std::runtime_error("injected test fault");
  if (f == "robust") GoRobust([] { throw std::runtime_error("injected task fault"); }).detach();
  if (f == "stuck") ticker.Subscribe("stuck-test-task")->C();
#endif
}

}  // namespace qv::agent
