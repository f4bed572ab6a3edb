/*
 * Groups a comma-separated binding list by host in one pass, where the first bad item ends the
 * call with an error, then writes it back from the groups without repeated ports and HTTP status
 * ports.
 */
#include "agent/clean_bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/split.h"

namespace qv::agent {
namespace {

// A port as decimal digits only, 1..65535.
bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested on each digit, so v is at most 65535 before the next multiplication and cannot wrap
    // however long the text is.
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Result<std::string> cleanBindings(std::string_view bindings) {
  const auto items = Split(bindings, ',');
  if (items.size() < 2) return std::string(bindings);

  // Hosts and their ports in first-seen order, so the cleaned list keeps the given order.
  std::vector<std::pair<std::string_view, std::vector<uint16_t>>> hosts;
  for (std::string_view item : items) {
    // The last colon separates the port, so [::1]:27017 gives host [::1] and port 27017.
    size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      return Err(fmt::format("invalid binding ({})", item));
    uint16_t port = 0;
    if (!parsePort(item.substr(colon + 1), port))
      return Err(fmt::format("invalid binding port ({})", item));
    std::string_view host = item.substr(0, colon);
    auto h =
        std::find_if(hosts.begin(), hosts.end(), [&](const auto& e) { return e.first == host; });
    if (h == hosts.end()) {
      hosts.emplace_back(host, std::vector<uint16_t>{});
      h = hosts.end() - 1;
    }
    if (std::find(h->second.begin(), h->second.end(), port) == h->second.end())
      h->second.push_back(port);
  }

  std::string result;
  for (const auto& [host, ports] : hosts) {
    for (uint16_t p : ports) {
      // With 27017 and 28017 on one host, 28017 gives 27017 and is dropped, while 27017 gives
      // 26017 and stays.
      const auto server = static_cast<uint16_t>(p - 1000);
      if (std::find(ports.begin(), ports.end(), server) != ports.end()) continue;
      fmt::format_to(std::back_inserter(result), "{}:{},", host, p);
    }
  }
  if (!result.empty()) result.pop_back();
  // Dropping an item shortens the text, so equal length means nothing went, and the caller's own
  // order is kept.
  if (result.size() == bindings.size()) return std::string(bindings);
  log::Printf("Removed HTTP endpoint from bindings: ({}) => ({})", bindings, result);
  return result;
}

}  // namespace qv::agent
