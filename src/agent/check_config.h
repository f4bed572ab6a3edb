// --check-config: reads every configuration source, validates what start-up would
// validate, and prints each option's effective value and where it came from, without
// starting capture or touching logs, locks or the network.
#pragma once

#include <string>
#include <vector>

#include "agent/options.h"
#include "core/config.h"

namespace qv::agent {

// The start-up errors the settings would end the agent with, in start-up order, each
// with the text start-up prints. Capture rights and the lock are left out: they belong to
// the process that runs, not to the configuration.
std::vector<std::string> ConfigurationProblems(const Settings& s);

// Every value outside the range start-up accepts for its option (not only the first one,
// as start-up stops at), each naming the option, value, source and range.
std::vector<std::string> RangeProblems(const Settings& s, const config::Config& cfg);

// The report: every option (secrets masked) with its source, the parse's notices as
// warnings, then the problems: the parse's, start-up's and the ranges'. `ok` tells
// whether there were no problems.
struct CheckReport {
  std::string text;
  bool ok = true;
};
CheckReport CheckConfiguration(const config::Config& cfg, const Settings& s);

}  // namespace qv::agent
