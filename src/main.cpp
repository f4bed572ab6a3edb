// Entry of qv-docdb-query: identity and options, then the start.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/check_config.h"
#include "agent/clean_bindings.h"
#include "agent/options.h"
#include "agent/run.h"
#include "agent/startup.h"
#include "api/parameter_store.h"
#include "core/fatal.h"
#include "core/log.h"
#include "core/signals.h"
#include "mongo/handler_factory.h"
#include "net/net_setup.h"

extern char** environ;

namespace {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run(int argc, char** argv) {
  qv::signals::IgnoreHangupAndUserSignals();
  qv::config::Sources sources;
  for (int i = 1; i < argc; i++) sources.Args.emplace_back(argv[i]);
  for (char** e = environ; e != nullptr && *e != nullptr; e++) sources.Environ.emplace_back(*e);

  qv::config::Config& cfg = qv::agent::AgentConfig();
  qv::agent::Settings& settings = qv::agent::StartupSettings();
  // The parameter store is read during the parse; it reaches the service through the
  // proxy and trust settings the earlier sources gave.
  cfg.MakeParameterStore = qv::api::MakeParameterStoreFactory([&settings] {
    return qv::net::BuildStoreTransport(settings.ProxyURI, settings.OverrideOSCerts);
  });

  auto parsed = qv::agent::configInit(cfg, settings, sources);
  // The store may answer on the next start: that failure ends with a code the service
  // manager restarts, unlike a bad option.
  if (!parsed && cfg.ParameterStoreFailed())
    qv::Fatalln(qv::agent::kExitParameterStore, "failed to read the parameter store:",
                parsed.error());
  if (!parsed) qv::log::Fatal(parsed.error());
  if (*parsed) {
    writeStdout(**parsed);
    return 0;
  }
  if (auto text = qv::agent::InformationText(cfg, settings)) {
    writeStdout(*text);
    return 0;
  }
  if (settings.CheckConfig) {
    auto report = qv::agent::CheckConfiguration(cfg, settings);
    writeStdout(report.text);
    return report.ok ? 0 : 1;
  }
  qv::agent::Derived derived = qv::agent::RunStartup(settings, cfg);

  auto bindings = qv::agent::cleanBindings(settings.Binding);
  if (!bindings) qv::log::Fatal(bindings.error());
  settings.Binding = *bindings;

  qv::agent::RunInputs in;
  in.settings = &settings;
  in.derived = &derived;
  in.queryEvents = qv::mongo::QueryEventQueue();
  in.factory = qv::mongo::MongoHandlerFactory();
  return qv::agent::RunSnifferAgent(std::move(in));
}

int main(int argc, char** argv) {
  qv::InstallFaultSignalHandlers();
  return qv::CatchPanic([&] { return run(argc, argv); });
}
