// Settings derived once from the parsed options, before the run starts. Each rule is a
// small pure function so it can be checked on its own; DeriveSettings applies them all.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "api/client.h"
#include "sampling/chain.h"
#include "tcp/sniffer.h"

namespace qv::agent {

// "{RUNDIR}" in a path replaced by `runDir`, the result cleaned as a slash path.
std::string ReplacePathPart(std::string_view text, std::string_view runDir);

// Sample length limits outside 1..63488 become 63488; the important limit is at least the
// ordinary one.
std::pair<int64_t, int64_t> ClampSampleLengths(int64_t maxSample, int64_t maxImportant);

// `max-digest-length` outside 1..65000 becomes 65000.
int64_t ClampDigestLength(int64_t n);

// "true" -> on, "false" -> off, "auto" -> on when some binding is an IPv6 one.
bool IPv6CaptureOn(std::string_view supportIPv6, std::string_view cleanedBindings);

// 2^subsampling (0 from 64 on) when scaling is on, else 1.
uint64_t SubsamplingScale(bool scaling, uint64_t subsampling);

// Query ids of `debug-queries` (blank-separated; decimal, else 16 hexadecimal digits);
// each unreadable item is logged as a warning and skipped.
std::set<uint64_t> ParseDebugQueries(std::string_view text);

// Bind strings for "interfacePattern:port" items, from the addresses of the matching
// capture devices. `lookup` gives the addresses of a pattern (the device listing in
// production).
std::vector<std::string> parseIfaceBinding(
    std::string_view text, bool supportIPv6,
    const std::function<std::vector<std::string>(std::string_view, bool)>& lookup);

struct Derived {
  std::vector<std::string> AggregatorURIs;
  std::string BindingAsGiven;  // for the banner
  bool IPv6 = false;
  tcp::CapSyncMode CaptureMode = tcp::CapSyncMode::Sync;
  uint64_t SubsampleScale = 1;
  int64_t DigestLength = 65000;
  std::set<std::string> TagDeny;
  std::set<std::string> TagAllow;
  std::set<uint64_t> DebugQueries;
  // The sample filters the options ask for (audit, audit-first, debug ids, patterns).
  sampling::OptionFilters SampleFilters;
  // The API client every task shares (read-only under dry-run).
  std::shared_ptr<api::Client> API;
};

}  // namespace qv::agent
