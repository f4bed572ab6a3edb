#include "output/aggregator_address.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "core/log.h"
#include "output/aggregator_client.h"
#include "output/binary_sender.h"
#include "output/text_sender.h"

namespace qv {
namespace {

// The error of an endpoint kind this platform cannot use at all: no point in retrying.
constexpr std::string_view kNotSupported = "socket type not supported by OS";

Status probe(const std::string& uri) {
  auto client = aggregator::NewClient("auto", uri);
  if (!client) return Err(client.error());
  auto n = (*client)->Write({});
  (*client)->Close();
  if (!n) return Err(n.error());
  return {};
}

// A local socket path whose file is not there: the aggregator is not running here (or not
// yet). When a later address can take over, waiting for the file only delays the start.
bool missingSocketFile(const std::string& uri) {
  if (uri.empty() || uri.front() != '/') return false;
  struct stat st {};
  return ::stat(uri.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

RetryClock RetryClock::Real() {
  return RetryClock{[] { return std::chrono::steady_clock::now(); },
                    [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

Result<std::string> ChooseAggregatorURI(const std::vector<std::string>& uris,
                                        const RetryClock& clock) {
  const auto start = clock.Now();
  for (size_t i = 0; i < uris.size(); ++i) {
    const std::string& uri = uris[i];
    if (i + 1 < uris.size() && missingSocketFile(uri)) {
      log::Printf("Ignoring aggregator URI {}: no such socket file, trying the next one", uri);
      continue;
    }
    for (;;) {
      Status st = probe(uri);
      if (st) {
        log::Printf("Using aggregator URI {}", uri);
        return uri;
      }
      if (st.error() == kNotSupported || clock.Now() - start >= kAggregatorRetryBudget) {
        log::Printf("Ignoring aggregator URI {}: {}", uri, st.error());
        break;
      }
      clock.Sleep(kAggregatorRetryDelay);
    }
  }
  // The fixed words first (what logs are searched for), then what was tried and the fix.
  if (uris.empty())
    return Err(
        "No valid aggregator URIs: aggr-uri is empty; set it to the aggregator's socket "
        "path or HOST:PORT");
  std::string tried;
  for (const std::string& uri : uris) tried += (tried.empty() ? "" : ", ") + uri;
  return Err(fmt::format(
      "No valid aggregator URIs: none of {} took a message; start qv-aggregator, or set "
      "aggr-uri to the address of a running one",
      tried));
}

void SendToAggregator(const AggregatorSettings& settings, Chan<Sample>& queue, Chan<int>* done,
                      const CheckinHooks& checkin) {
  // The check-in state is left however the task ends, a fault included.
  struct exitGuard {
    const CheckinHooks& hooks;
    ~exitGuard() {
      if (hooks.Exit) hooks.Exit();
    }
  };
  if (checkin.Start) checkin.Start("aggregator.SendToAggregator");
  exitGuard guard{checkin};

  auto uri = ChooseAggregatorURI(settings.URIs);
  if (!uri) log::Fatalln(uri.error());
  aggregator::SenderOptions opts;
  opts.OnSent = settings.OnSent;
  opts.OnNotSent = settings.OnNotSent;
  if (settings.Binary) {
    aggregator::SendGobsToAggregator(queue, done, *uri, settings.AgentName, opts);
  } else {
    aggregator::SendToAggregator(queue, done, *uri, settings.AgentName, opts);
  }
}

}  // namespace qv
