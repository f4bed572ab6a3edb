/*
 * Turns one environment variable into a deliberate failure. Both functions read it anew on each
 * call and change nothing when it is unset or holds another word; without QV_TEST_HOOKS the first
 * has an empty body and the second just returns its argument.
 */
#include "agent/test_faults.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/robust.h"

#ifdef QV_TEST_HOOKS
// A null access the sanitizers let through, so the fault handler is what reports it.
__attribute__((noinline, no_sanitize("address", "undefined"))) void touchNullForTest() {
  *static_cast<volatile int*>(nullptr) = 1;
}
#endif

namespace qv::agent {

void InjectTestFaults([[maybe_unused]] Ticker& ticker) {
#ifdef QV_TEST_HOOKS
  const char* fault = std::getenv("QV_TEST_FAULT");
  if (!fault) return;
  std::string_view f(fault);
  if (f == "panic") throw std::runtime_error("injected test fault");
  if (f == "robust") GoRobust([] { throw std::runtime_error("injected task fault"); }).detach();
  if (f == "stuck") ticker.Subscribe("stuck-test-task")->C();
  if (f == "segv") GoRobust(touchNullForTest).detach();
#endif
}

tcp::TcpConnectionHandlerFactory InjectFactoryFault(tcp::TcpConnectionHandlerFactory factory) {
#ifdef QV_TEST_HOOKS
  const char* fault = std::getenv("QV_TEST_FAULT");
  if (fault && std::string_view(fault) == "sniffer")
    return []() -> std::unique_ptr<tcp::TcpConnectionHandler> {
      // Thrown when the factory is called, not here, so the fault surfaces in whoever creates the
      // handlers.
      throw std::runtime_error("injected sniffer fault");
    };
#endif
  return factory;
}

}  // namespace qv::agent
