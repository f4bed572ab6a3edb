// Feeds query events whose names (database, user, origin, verb, error, tags, action) are
// arbitrary bytes through the metrics families and one emission: every metric name that
// comes out must be one the aggregator wire carries, without empty path components, and
// every query-tag record must hold scrubbed text only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/unit/pipeline/fake_event.h"
#include "output/aggregator_sender.h"
#include "pipeline/query_metrics.h"

namespace {

using namespace qv;
using namespace qv::pipeline;

// Splits the input at 0xff bytes into the event's text fields.
std::vector<std::string> fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff) {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  while (out.size() < 9) out.emplace_back();
  return out;
}

bool validName(std::string_view name) {
  return aggregator::IsWireMetricName(name) && name.find("..") == std::string_view::npos &&
         name.front() != '.' && name.back() != '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = fields(data, size);
  QueryTagChan tags(64);
  QueryMetrics m(MetricsSettings{.Multiplier = size % 5}, &tags);
  testing::FakeEvent e;
  e.action = f[0].empty() ? "query" : f[0];
  e.database = f[1];
  e.user = f[2];
  e.origin = f[3];
  e.verb = f[4];
  e.error = f[5];
  e.tags = {{f[6], f[7]}, {f[7], f[8]}};
  e.id = size;
  e.duration = std::chrono::nanoseconds(static_cast<int64_t>(size) * 7919 - 1);
  e.cursorOp = size % 3 == 0;
  m.AddEvent(e);
  m.AddEvent(e);
  auto s = m.Tick(std::chrono::system_clock::from_time_t(1700000000));
  if (s) {
    for (const auto& [name, sp] : s->Points) {
      if (!validName(name) || name != sp.Name) std::abort();
    }
  }
  QueryTag t;
  while (tags.tryRecv(t) == RecvStatus::Ok) {
    if (t.Key.empty() || t.Value.empty()) std::abort();
    for (char c : t.Key + t.Value) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '?')) std::abort();
    }
  }
  m.Sweep(std::chrono::system_clock::from_time_t(1700000060));
  return 0;
}
