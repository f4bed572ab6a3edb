/*
 * Checks a parsed configuration without starting anything and renders the outcome as text.
 * CheckConfiguration prints every option with its value and source, then the notices, then the
 * problems from three places: the parse itself, ConfigurationProblems and RangeProblems. The two
 * check functions collect messages instead of stopping at the first, so one run shows all they
 * find.
 */
#include "agent/check_config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/clean_bindings.h"
#include "agent/limits.h"
#include "capture/bindings.h"
#include "core/strconv.h"
#include "net/url.h"
#include "tcp/sniffer.h"

namespace qv::agent {

std::vector<std::string> ConfigurationProblems(const Settings& s) {
  std::vector<std::string> out;
  if (s.HostID == 0) out.push_back("host-id flag required.");
  if (s.APIToken.empty()) out.push_back("api-token flag required.");
  if (s.LogType != "file" && s.LogType != "stderr" && s.LogType != "syslog")
    out.push_back("illegal value for --log-type: " + s.LogType);
  // Each branch relies on the ones before it: b is dereferenced only after parsing succeeded, and
  // the binds are cleaned only when no namespace was given. At most one binding problem is
  // therefore reported.
  if (s.Binding.empty()) {
    out.push_back("binding flag required.");
  } else if (auto b = capture::ParseBindings(s.Binding, true); !b) {
    out.push_back("invalid binding " + s.Binding);
  } else if (!b->GetNamespace().empty()) {
    out.push_back("invalid binding namespace " + s.Binding);
  } else if (auto cleaned = cleanBindings(b->GetBinds()); !cleaned) {
    out.push_back(cleaned.error());
  }
  if (!tcp::ParseCapSyncMode(s.CaptureMode)) out.push_back("Unknown capture mode");
  for (const std::string* pattern :
       {&s.QueryAuditPattern, &s.QueryWhitelistPattern, &s.QueryBlacklistPattern}) {
    // An empty pattern counts as not set and is not compiled.
    if (pattern->empty()) continue;
    // Quiet keeps RE2 from logging a bad pattern itself; the error goes into the list instead.
    RE2 re(*pattern, RE2::Quiet);
    if (!re.ok())
      out.push_back(fmt::format("error parsing regexp: {}: `{}`", re.error(), *pattern));
  }
  return out;
}

std::vector<std::string> RangeProblems(const Settings& s, const config::Config& cfg) {
  std::vector<std::string> out;
  // The option's source is passed along with its name, so the limit check can take into account
  // where the value came from.
  auto check = [&](std::string_view option) {
    if (auto st = CheckOptionLimit(s, option, cfg.SourceOf(option)); !st) out.push_back(st.error());
  };
  for (const OptionLimit& l : OptionLimits()) check(l.option);
  for (const FloatOptionLimit& l : FloatOptionLimits()) check(l.option);
  return out;
}

CheckReport CheckConfiguration(const config::Config& cfg, const Settings& s) {
  CheckReport r;
  r.text = fmt::format("{} {}: effective configuration (source: {}, {}, {}, {} or default)\n",
                       cfg.Name, cfg.Version, config::kSourceCmdline, config::kSourceEnviron,
                       config::kSourceCfgfile, config::kSourceAwsps);
  for (const auto& [name, opt] : cfg.CurrentConfig()) {
    // A password in the API's URI is masked as in every other place the URI is shown.
    const std::string value = opt.Sensitive       ? "<sensitive>"
                              : name == "api-uri" ? strconv::Quote(net::RedactURL(opt.Value))
                                                  : strconv::Quote(opt.Value);
    r.text += fmt::format("  -{:<27} {} ({})\n", name, value,
                          opt.Source.empty() ? "default" : opt.Source);
  }
  // Notices are printed only; they do not join the problems and so cannot turn the result to
  // failed.
  for (const std::string& notice : cfg.Notices()) r.text += "warning: " + notice + "\n";
  // What the parse tolerated but the operator did not mean, then what start-up refuses.
  std::vector<std::string> problems = cfg.Problems();
  for (const std::string& p : ConfigurationProblems(s)) problems.push_back(p);
  for (const std::string& p : RangeProblems(s, cfg)) problems.push_back(p);
  for (const std::string& p : problems) r.text += "error: " + p + "\n";
  r.ok = problems.empty();
  r.text +=
      r.ok ? "configuration OK\n" : fmt::format("configuration has {} error(s)\n", problems.size());
  return r;
}

}  // namespace qv::agent
